#pragma once
// An adaptive triangulation of a square grid of heights (2^k + 1 samples a side): right triangles
// halved along their longest side wherever the grid strays from them by more than the error
// allowed. A triangle's error is the largest vertical distance of the grid points it covers from
// its plane, and at least that of the triangles inside it; two triangles sharing a long side are
// halved together, so the mesh has no cracks.

#include <cstdint>
#include <vector>

namespace vaxo::engine {

struct TinMesh {
    std::vector<std::uint32_t> vertices;   // grid indices (row * n + column), rows from north to south
    std::vector<std::uint32_t> triangles;  // three indices into `vertices` each
    double max_error = 0;                  // the error the mesh keeps to
};

class AdaptiveTin {
public:
    // n = 2^k + 1 samples a side.
    explicit AdaptiveTin(int n);
    static bool fits(int n) { return n >= 3 && ((n - 1) & (n - 2)) == 0; }

    // The errors of every triangle for these heights (n x n, rows from north to south).
    void measure(const std::vector<double> &heights);
    // The coarsest mesh within `max_error`; with more than `max_triangles` triangles, the error is
    // raised until it has no more (never fewer than the two halves of the square).
    TinMesh mesh(double max_error, std::size_t max_triangles) const;

private:
    std::size_t count(double max_error) const;
    int m_n;
    std::vector<std::uint16_t> m_coords;  // a and b (the long side's ends) of each triangle
    std::size_t m_triangles = 0, m_parents = 0;
    std::vector<float> m_errors;          // by the grid index of a long side's middle
};

}  // namespace vaxo::engine
