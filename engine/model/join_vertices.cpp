/*
 * Joins the vertices of an aiMesh that match byte for byte in every attribute array the mesh has.
 * Attributes gathers those arrays; join_identical_vertices hashes each vertex into an
 * open-addressing table, keeps the first vertex of each value, remaps the face indices, and
 * shrinks every array to the kept vertices. The scene overload applies this to every mesh.
 */
#include "engine/model/join_vertices.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <assimp/scene.h>

namespace vaxo::engine {

namespace {

// The per-vertex arrays a mesh without bones or morph targets has.
struct Attributes {
    // Only the arrays the mesh has, with sizes[a] the byte stride of arrays[a]; both vectors stay
    // the same length.
    std::vector<const void *> arrays;
    std::vector<std::size_t> sizes;  // bytes per vertex

    explicit Attributes(const aiMesh &mesh) {
        add(mesh.mVertices, sizeof(aiVector3D));
        add(mesh.mNormals, sizeof(aiVector3D));
        add(mesh.mTangents, sizeof(aiVector3D));
        add(mesh.mBitangents, sizeof(aiVector3D));
        for (const aiColor4D *colors : mesh.mColors) add(colors, sizeof(aiColor4D));
        for (const aiVector3D *coords : mesh.mTextureCoords) add(coords, sizeof(aiVector3D));
    }
    void add(const void *array, std::size_t size) {
        if (!array) return;
        arrays.push_back(array);
        sizes.push_back(size);
    }
    const unsigned char *at(std::size_t a, unsigned vertex) const {
        return static_cast<const unsigned char *>(arrays[a]) + sizes[a] * vertex;
    }
    // Mixes each attribute in 4-byte words with xor-then-multiply; every stride here is a multiple
    // of 4, so the words cover each value exactly.
    std::uint64_t hash(unsigned vertex) const {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t a = 0; a < arrays.size(); ++a) {
            const unsigned char *bytes = at(a, vertex);
            for (std::size_t i = 0; i < sizes[a]; i += 4) {
                std::uint32_t word;
                std::memcpy(&word, bytes + i, 4);
                h = (h ^ word) * 1099511628211ull;
            }
        }
        // The slot is taken from the low bits, so high bits are folded down to spread vertices
        // that differ only there.
        return h ^ (h >> 29);
    }
    // Bitwise, so -0 and 0 stay apart and NaN matches itself: a join never changes a value.
    bool same(unsigned a_vertex, unsigned b_vertex) const {
        for (std::size_t a = 0; a < arrays.size(); ++a)
            if (std::memcmp(at(a, a_vertex), at(a, b_vertex), sizes[a]) != 0) return false;
        return true;
    }
};

// Rebuilds the array with only the kept vertices, in kept's ascending order, so each kept vertex
// keeps its relative order; a missing array stays null.
template <typename T>
void keep_only(T *&array, const std::vector<unsigned> &kept) {
    if (!array) return;
    T *joined = new T[kept.size()];
    for (std::size_t i = 0; i < kept.size(); ++i) joined[i] = array[kept[i]];
    delete[] array;
    array = joined;
}

}  // namespace

bool join_identical_vertices(aiMesh &mesh) {
    // Bones and morph targets carry per-vertex data Attributes does not compare, so joining would
    // break it; fewer than two vertices or no positions leaves nothing to join.
    if (mesh.mNumBones > 0 || mesh.mNumAnimMeshes > 0 || mesh.mNumVertices < 2 || !mesh.mVertices) return false;
    const Attributes attributes(mesh);
    const unsigned n = mesh.mNumVertices;

    // Open addressing over a power of two at least twice the vertex count; a slot holds the
    // index of the first vertex with its value, plus one.
    std::size_t slots = 2;
    while (slots < 2ull * n) slots <<= 1;
    std::vector<unsigned> table(slots, 0);
    std::vector<unsigned> remap(n);
    std::vector<unsigned> kept;
    kept.reserve(n);
    for (unsigned v = 0; v < n; ++v) {
        std::size_t slot = attributes.hash(v) & (slots - 1);
        for (;;) {
            const unsigned entry = table[slot];
            if (entry == 0) {
                // The slot holds the vertex's place in kept plus one, so zero can mean an empty
                // slot.
                table[slot] = static_cast<unsigned>(kept.size()) + 1;
                remap[v] = static_cast<unsigned>(kept.size());
                kept.push_back(v);
                break;
            }
            // Equal hashes may still differ, so the bytes are compared before a vertex is joined;
            // otherwise probing moves to the next slot.
            if (attributes.same(kept[entry - 1], v)) {
                remap[v] = entry - 1;
                break;
            }
            slot = (slot + 1) & (slots - 1);
        }
    }
    // Nothing joined: the mesh is left untouched and reported as not changed.
    if (kept.size() == n) return false;
    // Frees the table before the new arrays are allocated below.
    std::vector<unsigned>().swap(table);

    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        aiFace &face = mesh.mFaces[f];
        // For vertices A, B, A, kept is {0, 1} and remap {0, 1, 0}, so a face 0 1 2 becomes 0 1 0.
        for (unsigned i = 0; i < face.mNumIndices; ++i) face.mIndices[i] = remap[face.mIndices[i]];
    }
    keep_only(mesh.mVertices, kept);
    keep_only(mesh.mNormals, kept);
    keep_only(mesh.mTangents, kept);
    keep_only(mesh.mBitangents, kept);
    for (aiColor4D *&colors : mesh.mColors) keep_only(colors, kept);
    for (aiVector3D *&coords : mesh.mTextureCoords) keep_only(coords, kept);
    // Set only after every array has been shrunk, since keep_only reads the old arrays through
    // kept.
    mesh.mNumVertices = static_cast<unsigned>(kept.size());
    return true;
}

void join_identical_vertices(aiScene &scene) {
    // Whether each mesh was joined is not needed here.
    for (unsigned i = 0; i < scene.mNumMeshes; ++i) join_identical_vertices(*scene.mMeshes[i]);
}

}  // namespace vaxo::engine
