#include "engine/model/node_transforms.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <assimp/SceneCombiner.h>
#include <assimp/scene.h>

namespace vaxo::engine {

namespace {

// An affine transform in double precision: x' = a x + t.
struct Affine {
    double a[3][3];
    double t[3];
};

Affine from_matrix(const aiMatrix4x4 &m) {
    return {{{m.a1, m.a2, m.a3}, {m.b1, m.b2, m.b3}, {m.c1, m.c2, m.c3}}, {m.a4, m.b4, m.c4}};
}

aiMatrix4x4 to_matrix(const Affine &f) {
    return aiMatrix4x4(float(f.a[0][0]), float(f.a[0][1]), float(f.a[0][2]), float(f.t[0]), float(f.a[1][0]), float(f.a[1][1]),
                       float(f.a[1][2]), float(f.t[1]), float(f.a[2][0]), float(f.a[2][1]), float(f.a[2][2]), float(f.t[2]), 0, 0, 0, 1);
}

double column_dot(const double a[3][3], int i, int j) { return a[0][i] * a[0][j] + a[1][i] * a[1][j] + a[2][i] * a[2][j]; }

double determinant(const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// det(a) times the inverse of a, transposed; defined also where a has no inverse.
void cofactors(const double a[3][3], double c[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            c[i][j] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1];
        }
}

enum class Kind { Trs, Rounding, Other };

// Whether the matrix is a translation, rotation and scale, off one by rounding only, or neither.
Kind kind_of(const aiMatrix4x4 &m) {
    if (m.d1 != 0 || m.d2 != 0 || m.d3 != 0 || m.d4 != 1) return Kind::Other;
    const Affine f = from_matrix(m);
    double length[3];
    for (int i = 0; i < 3; ++i) {
        length[i] = std::sqrt(column_dot(f.a, i, i));
        if (!std::isfinite(length[i]) || length[i] == 0) return Kind::Other;
    }
    if (!std::isfinite(f.t[0]) || !std::isfinite(f.t[1]) || !std::isfinite(f.t[2])) return Kind::Other;
    if (std::abs(determinant(f.a)) < 1e-6 * length[0] * length[1] * length[2]) return Kind::Other;
    double skew = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) skew = std::max(skew, std::abs(column_dot(f.a, i, j)) / (length[i] * length[j]));
    // A matrix stored in single precision is square to about 1e-7.
    if (skew <= 1e-6) return Kind::Trs;
    return skew <= 1e-3 ? Kind::Rounding : Kind::Other;
}

// The translation, rotation and scale nearest the matrix: the scale is each column's length (the
// first one negative for a mirror), the rotation the orthogonal matrix nearest the scaled-down
// columns (by the polar decomposition).
aiMatrix4x4 nearest_trs(const aiMatrix4x4 &m) {
    Affine f = from_matrix(m);
    double scale[3];
    const double sign = determinant(f.a) < 0 ? -1 : 1;
    for (int i = 0; i < 3; ++i) {
        scale[i] = std::sqrt(column_dot(f.a, i, i)) * (i == 0 ? sign : 1);
        if (!std::isfinite(scale[i]) || scale[i] == 0) scale[i] = 1;
    }
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = f.a[i][j] / scale[j];
    if (!(determinant(r) > 1e-9)) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[i][j] = i == j ? 1 : 0;
    }
    // r <- (r + r^-T) / 2 converges to the rotation of r's polar decomposition.
    for (int step = 0; step < 30; ++step) {
        double c[3][3];
        cofactors(r, c);
        const double det = determinant(r);
        double change = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double next = 0.5 * (r[i][j] + c[i][j] / det);
                change = std::max(change, std::abs(next - r[i][j]));
                r[i][j] = next;
            }
        if (change < 1e-15) break;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f.a[i][j] = r[i][j] * scale[j];
    return to_matrix(f);
}

aiVector3D times(const double a[3][3], const aiVector3D &v) {
    return aiVector3D(float(a[0][0] * v.x + a[0][1] * v.y + a[0][2] * v.z), float(a[1][0] * v.x + a[1][1] * v.y + a[1][2] * v.z),
                      float(a[2][0] * v.x + a[2][1] * v.y + a[2][2] * v.z));
}

aiVector3D unit(const aiVector3D &v) {
    const double length = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    // One of zero length stays so: the normals' own repair takes it from the faces around it.
    return length > 0 && std::isfinite(length) ? aiVector3D(float(v.x / length), float(v.y / length), float(v.z / length)) : v;
}

// Positions by the whole transform, normals by its cofactors (det times the inverse transposed,
// turned back for a mirror), tangent directions by its linear part.
void bake_vertices(const Affine &f, unsigned count, aiVector3D *positions, aiVector3D *normals, aiVector3D *tangents,
                   aiVector3D *bitangents) {
    double normal_matrix[3][3];
    cofactors(f.a, normal_matrix);
    const double sign = determinant(f.a) < 0 ? -1 : 1;
    for (auto &row : normal_matrix)
        for (double &value : row) value *= sign;
    for (unsigned v = 0; v < count; ++v) {
        if (positions) {
            const aiVector3D p = times(f.a, positions[v]);
            positions[v] = aiVector3D(float(p.x + f.t[0]), float(p.y + f.t[1]), float(p.z + f.t[2]));
        }
        if (normals) normals[v] = unit(times(normal_matrix, normals[v]));
        if (tangents) tangents[v] = unit(times(f.a, tangents[v]));
        if (bitangents) bitangents[v] = unit(times(f.a, bitangents[v]));
    }
}

void bake_mesh(const Affine &f, aiMesh &mesh) {
    bake_vertices(f, mesh.mNumVertices, mesh.mVertices, mesh.mNormals, mesh.mTangents, mesh.mBitangents);
    for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
        aiAnimMesh &target = *mesh.mAnimMeshes[a];
        bake_vertices(f, target.mNumVertices, target.mVertices, target.mNormals, target.mTangents, target.mBitangents);
    }
    // A mirror turns the faces inside out; their corners are turned back.
    if (determinant(f.a) < 0)
        for (unsigned i = 0; i < mesh.mNumFaces; ++i) {
            aiFace &face = mesh.mFaces[i];
            if (face.mNumIndices >= 3) std::reverse(face.mIndices + 1, face.mIndices + face.mNumIndices);
        }
}

class Fitter {
public:
    explicit Fitter(aiScene &scene) : m_scene(scene), m_users(scene.mNumMeshes, 0) {
        for (unsigned a = 0; a < scene.mNumAnimations; ++a)
            for (unsigned c = 0; c < scene.mAnimations[a]->mNumChannels; ++c)
                m_pinned.insert(scene.mAnimations[a]->mChannels[c]->mNodeName.C_Str());
        for (unsigned m = 0; m < scene.mNumMeshes; ++m)
            for (unsigned b = 0; b < scene.mMeshes[m]->mNumBones; ++b) m_pinned.insert(scene.mMeshes[m]->mBones[b]->mName.C_Str());
        for (unsigned c = 0; c < scene.mNumCameras; ++c) m_pinned.insert(scene.mCameras[c]->mName.C_Str());
        for (unsigned l = 0; l < scene.mNumLights; ++l) m_pinned.insert(scene.mLights[l]->mName.C_Str());
        count_users(scene.mRootNode);
    }

    // `carried`: what a parent moved into the vertices, which its children take on; none at first.
    void fit(aiNode &node, const aiMatrix4x4 *carried) {
        const aiMatrix4x4 transform = carried ? *carried * node.mTransformation : node.mTransformation;
        const aiMatrix4x4 *passed_on = nullptr;
        switch (kind_of(transform)) {
        case Kind::Trs: node.mTransformation = transform; break;
        case Kind::Rounding:
            node.mTransformation = nearest_trs(transform);
            ++fix.rounded;
            break;
        case Kind::Other:
            if (pinned(node)) {
                node.mTransformation = nearest_trs(transform);
                ++fix.sheared;
            } else {
                bake_into_meshes(node, transform);
                node.mTransformation = aiMatrix4x4();
                passed_on = &transform;
                ++fix.baked;
            }
            break;
        }
        for (unsigned c = 0; c < node.mNumChildren; ++c) fit(*node.mChildren[c], passed_on);
    }

    NodeTransformFix fix;

private:
    void count_users(const aiNode *node) {
        if (!node) return;
        for (unsigned k = 0; k < node->mNumMeshes; ++k)
            if (node->mMeshes[k] < m_users.size()) ++m_users[node->mMeshes[k]];
        for (unsigned c = 0; c < node->mNumChildren; ++c) count_users(node->mChildren[c]);
    }

    bool pinned(const aiNode &node) const {
        if (m_pinned.count(node.mName.C_Str())) return true;
        for (unsigned k = 0; k < node.mNumMeshes; ++k)
            if (node.mMeshes[k] < m_scene.mNumMeshes && m_scene.mMeshes[node.mMeshes[k]]->mNumBones > 0) return true;
        return false;
    }

    // A mesh other nodes use as well is copied first, so they keep it as it was.
    void bake_into_meshes(aiNode &node, const aiMatrix4x4 &transform) {
        const Affine f = from_matrix(transform);
        for (unsigned k = 0; k < node.mNumMeshes; ++k) {
            const unsigned index = node.mMeshes[k];
            if (index >= m_scene.mNumMeshes) continue;
            if (m_users[index] > 1) {
                --m_users[index];
                aiMesh *copy = nullptr;
                Assimp::SceneCombiner::Copy(&copy, m_scene.mMeshes[index]);
                node.mMeshes[k] = append(copy);
            }
            bake_mesh(f, *m_scene.mMeshes[node.mMeshes[k]]);
        }
    }

    unsigned append(aiMesh *mesh) {
        auto **meshes = new aiMesh *[m_scene.mNumMeshes + 1];
        std::copy(m_scene.mMeshes, m_scene.mMeshes + m_scene.mNumMeshes, meshes);
        meshes[m_scene.mNumMeshes] = mesh;
        delete[] m_scene.mMeshes;
        m_scene.mMeshes = meshes;
        m_users.push_back(1);
        return m_scene.mNumMeshes++;
    }

    aiScene &m_scene;
    std::vector<unsigned> m_users;  // nodes using each mesh, not yet given a copy of their own
    std::set<std::string> m_pinned;
};

}  // namespace

NodeTransformFix fit_node_transforms(aiScene &scene) {
    if (!scene.mRootNode) return {};
    Fitter fitter(scene);
    fitter.fit(*scene.mRootNode, nullptr);
    return fitter.fix;
}

}  // namespace vaxo::engine
