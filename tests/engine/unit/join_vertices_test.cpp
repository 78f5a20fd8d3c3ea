// Joining vertices by value: corners equal in every attribute become one vertex and the faces
// index it; corners that differ in any attribute, even by the sign of a zero, stay apart; meshes
// with bones or morph targets are left to the writer.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <assimp/CreateAnimMesh.h>
#include <assimp/scene.h>

#include "engine/model/join_vertices.h"

namespace vaxo::engine {
namespace {

struct Corner {
    float x, y, z, u, v;
};

// One triangle per three corners, each corner a vertex of its own, with texture coordinates.
std::unique_ptr<aiMesh> verbose_mesh(const std::vector<Corner> &corners) {
    auto mesh = std::make_unique<aiMesh>();
    const auto n = static_cast<unsigned>(corners.size());
    mesh->mNumVertices = n;
    mesh->mVertices = new aiVector3D[n];
    mesh->mTextureCoords[0] = new aiVector3D[n];
    mesh->mNumUVComponents[0] = 2;
    for (unsigned i = 0; i < n; ++i) {
        mesh->mVertices[i] = aiVector3D(corners[i].x, corners[i].y, corners[i].z);
        mesh->mTextureCoords[0][i] = aiVector3D(corners[i].u, corners[i].v, 0);
    }
    mesh->mNumFaces = n / 3;
    mesh->mFaces = new aiFace[n / 3];
    for (unsigned f = 0; f < n / 3; ++f) {
        mesh->mFaces[f].mNumIndices = 3;
        mesh->mFaces[f].mIndices = new unsigned[3]{3 * f, 3 * f + 1, 3 * f + 2};
    }
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    return mesh;
}

TEST(JoinVertices, CornersEqualInEveryAttributeBecomeOneVertex) {
    const Corner a{0, 0, 0, 0, 0}, b{1, 0, 0, 1, 0}, c{0, 1, 0, 0, 1}, d{1, 1, 0, 1, 1};
    struct Case {
        const char *name;
        std::vector<Corner> corners;
        unsigned vertices;  // after the join
    };
    const std::vector<Case> cases = {
        {"a quad as two triangles", {a, b, c, c, b, d}, 4},
        {"same place, other texture coordinates", {a, b, c, {1, 0, 0, 0.5f, 0}, c, d}, 5},
        {"zero and minus zero", {a, b, c, {-0.0f, 0, 0, 0, 0}, b, c}, 4},
        {"nothing shared", {a, b, c}, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto mesh = verbose_mesh(k.corners);
        join_identical_vertices(*mesh);
        ASSERT_EQ(mesh->mNumVertices, k.vertices);
        // Every corner still has its own values through the index.
        for (unsigned f = 0; f < mesh->mNumFaces; ++f)
            for (unsigned i = 0; i < 3; ++i) {
                const Corner &want = k.corners[3 * f + i];
                const unsigned v = mesh->mFaces[f].mIndices[i];
                ASSERT_LT(v, mesh->mNumVertices);
                EXPECT_EQ(mesh->mVertices[v], aiVector3D(want.x, want.y, want.z));
                EXPECT_EQ(std::signbit(mesh->mVertices[v].x), std::signbit(want.x));
                EXPECT_EQ(mesh->mTextureCoords[0][v], aiVector3D(want.u, want.v, 0));
            }
    }
}

TEST(JoinVertices, MeshesWithBonesOrMorphTargetsAreLeftAsTheyAre) {
    const Corner a{0, 0, 0, 0, 0}, b{1, 0, 0, 1, 0}, c{0, 1, 0, 0, 1};
    auto boned = verbose_mesh({a, b, c, a, b, c});
    boned->mNumBones = 1;
    boned->mBones = new aiBone *[1]{new aiBone};
    auto morphed = verbose_mesh({a, b, c, a, b, c});
    morphed->mNumAnimMeshes = 1;
    morphed->mAnimMeshes = new aiAnimMesh *[1]{Assimp::aiCreateAnimMesh(morphed.get())};
    for (aiMesh *mesh : {boned.get(), morphed.get()}) {
        EXPECT_FALSE(join_identical_vertices(*mesh));
        EXPECT_EQ(mesh->mNumVertices, 6u);
    }
}

}  // namespace
}  // namespace vaxo::engine
