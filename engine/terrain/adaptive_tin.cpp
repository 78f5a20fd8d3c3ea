#include "engine/terrain/adaptive_tin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace vaxo::engine {

namespace {

struct Corners {
    int ax, ay, bx, by, cx, cy;  // a and b end the long side; c is the right angle
};

// The largest distance of the grid points within the triangle from its plane.
double plane_error(const Corners &t, const std::vector<double> &h, int n) {
    const auto at = [&](int x, int y) { return h[static_cast<std::size_t>(y) * n + x]; };
    const double inverse = 1.0 / (static_cast<double>(t.by - t.cy) * (t.ax - t.cx) + static_cast<double>(t.cx - t.bx) * (t.ay - t.cy));
    const double ha = at(t.ax, t.ay), hb = at(t.bx, t.by), hc = at(t.cx, t.cy);
    // The barycentric weights of a and b step by these along a row and down a column.
    const double a_dx = (t.by - t.cy) * inverse, a_dy = (t.cx - t.bx) * inverse;
    const double b_dx = (t.cy - t.ay) * inverse, b_dy = (t.ax - t.cx) * inverse;
    const int x0 = std::min({t.ax, t.bx, t.cx}), x1 = std::max({t.ax, t.bx, t.cx});
    const int y0 = std::min({t.ay, t.by, t.cy}), y1 = std::max({t.ay, t.by, t.cy});
    double worst = 0;
    for (int y = y0; y <= y1; ++y) {
        const double wa0 = a_dx * (x0 - t.cx) + a_dy * (y - t.cy), wb0 = b_dx * (x0 - t.cx) + b_dy * (y - t.cy);
        // The columns of this row where all three weights are at least 0: each is linear along the row.
        double lo = x0, hi = x1;
        const auto keep = [&](double w0, double dx) {
            if (dx > 0) lo = std::max(lo, x0 + std::ceil((-w0 - 1e-9) / dx));
            else if (dx < 0) hi = std::min(hi, x0 + std::floor((w0 + 1e-9) / -dx));
            else if (w0 < -1e-9) hi = lo - 1;
        };
        keep(wa0, a_dx);
        keep(wb0, b_dx);
        keep(1 - wa0 - wb0, -a_dx - b_dx);
        const double *row = h.data() + static_cast<std::size_t>(y) * n;
        for (int x = static_cast<int>(lo); x <= static_cast<int>(hi); ++x) {
            const double wa = wa0 + a_dx * (x - x0), wb = wb0 + b_dx * (x - x0);
            worst = std::max(worst, std::fabs(row[x] - (wa * ha + wb * hb + (1 - wa - wb) * hc)));
        }
    }
    return worst;
}

Corners corners(int ax, int ay, int bx, int by) {
    const int mx = (ax + bx) >> 1, my = (ay + by) >> 1;
    return {ax, ay, bx, by, mx + my - ay, my + ax - mx};
}

}  // namespace

AdaptiveTin::AdaptiveTin(int n) : m_n(n) {
    const int tile = n - 1;
    m_triangles = static_cast<std::size_t>(tile) * tile * 2 - 2;
    m_parents = m_triangles - static_cast<std::size_t>(tile) * tile;
    m_coords.resize(m_triangles * 4);
    // Triangle i is node i + 2 of a binary tree whose two roots halve the square along its diagonal;
    // the bits of the node below the leading one say which half was taken at each level.
    for (std::size_t i = 0; i < m_triangles; ++i) {
        std::size_t id = i + 2;
        int ax = 0, ay = 0, bx = 0, by = 0, cx = 0, cy = 0;
        if (id & 1) {
            bx = by = cx = tile;
        } else {
            ax = ay = cy = tile;
        }
        while ((id >>= 1) > 1) {
            const int mx = (ax + bx) >> 1, my = (ay + by) >> 1;
            if (id & 1) {
                bx = ax, by = ay;
                ax = cx, ay = cy;
            } else {
                ax = bx, ay = by;
                bx = cx, by = cy;
            }
            cx = mx, cy = my;
        }
        m_coords[i * 4] = static_cast<std::uint16_t>(ax);
        m_coords[i * 4 + 1] = static_cast<std::uint16_t>(ay);
        m_coords[i * 4 + 2] = static_cast<std::uint16_t>(bx);
        m_coords[i * 4 + 3] = static_cast<std::uint16_t>(by);
    }
}

void AdaptiveTin::measure(const std::vector<double> &heights) {
    const int n = m_n;
    m_errors.assign(static_cast<std::size_t>(n) * n, 0.0f);
    // The smallest triangles first, so a triangle's halves are known when it is reached.
    for (std::size_t i = m_triangles; i-- > 0;) {
        const Corners t = corners(m_coords[i * 4], m_coords[i * 4 + 1], m_coords[i * 4 + 2], m_coords[i * 4 + 3]);
        const int mx = (t.ax + t.bx) >> 1, my = (t.ay + t.by) >> 1;
        const std::size_t middle = static_cast<std::size_t>(my) * n + mx;
        float error = std::max(m_errors[middle], static_cast<float>(plane_error(t, heights, n)));
        if (i < m_parents) {
            const std::size_t left = static_cast<std::size_t>((t.ay + t.cy) >> 1) * n + ((t.ax + t.cx) >> 1);
            const std::size_t right = static_cast<std::size_t>((t.by + t.cy) >> 1) * n + ((t.bx + t.cx) >> 1);
            error = std::max({error, m_errors[left], m_errors[right]});
        }
        m_errors[middle] = error;
    }
}

std::size_t AdaptiveTin::count(double max_error) const {
    const int n = m_n, last = n - 1;
    std::size_t triangles = 0;
    const std::function<void(int, int, int, int, int, int)> visit = [&](int ax, int ay, int bx, int by, int cx, int cy) {
        const int mx = (ax + bx) >> 1, my = (ay + by) >> 1;
        if (std::abs(ax - cx) + std::abs(ay - cy) > 1 && m_errors[static_cast<std::size_t>(my) * n + mx] > max_error) {
            visit(cx, cy, ax, ay, mx, my);
            visit(bx, by, cx, cy, mx, my);
        } else {
            ++triangles;
        }
    };
    visit(0, 0, last, last, last, 0);
    visit(last, last, 0, 0, 0, last);
    return triangles;
}

TinMesh AdaptiveTin::mesh(double max_error, std::size_t max_triangles) const {
    const int n = m_n, last = n - 1;
    TinMesh out;
    std::vector<std::uint32_t> index(static_cast<std::size_t>(n) * n, UINT32_MAX);
    const auto vertex = [&](int x, int y) {
        std::uint32_t &slot = index[static_cast<std::size_t>(y) * n + x];
        if (slot == UINT32_MAX) {
            slot = static_cast<std::uint32_t>(out.vertices.size());
            out.vertices.push_back(static_cast<std::uint32_t>(y) * n + x);
        }
        return slot;
    };
    const std::function<void(int, int, int, int, int, int)> visit = [&](int ax, int ay, int bx, int by, int cx, int cy) {
        const int mx = (ax + bx) >> 1, my = (ay + by) >> 1;
        if (std::abs(ax - cx) + std::abs(ay - cy) > 1 && m_errors[static_cast<std::size_t>(my) * n + mx] > out.max_error) {
            visit(cx, cy, ax, ay, mx, my);
            visit(bx, by, cx, cy, mx, my);
        } else {
            out.triangles.push_back(vertex(ax, ay));
            out.triangles.push_back(vertex(bx, by));
            out.triangles.push_back(vertex(cx, cy));
        }
    };
    const auto build = [&](double error) {
        out.max_error = error;
        out.vertices.clear();
        out.triangles.clear();
        std::fill(index.begin(), index.end(), UINT32_MAX);
        visit(0, 0, last, last, last, 0);
        visit(last, last, 0, 0, 0, last);
    };
    build(max_error);
    if (out.triangles.size() / 3 <= max_triangles) return out;
    // The smallest of the errors above the bound that leaves few enough triangles.
    std::vector<float> candidates;
    for (float e : m_errors)
        if (e > max_error) candidates.push_back(e);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::size_t lo = 0, hi = candidates.size() - 1;  // at the largest error, the square's two halves
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (count(candidates[mid]) <= max_triangles) hi = mid;
        else lo = mid + 1;
    }
    build(candidates[lo]);
    return out;
}

}  // namespace vaxo::engine
