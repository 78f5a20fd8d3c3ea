#pragma once
// Joins the vertices of a mesh that are identical in every attribute (position, normal, tangent
// frame, colours, texture coordinates), so each is written once and the faces index them. Readers
// such as the OBJ reader give every face corner a vertex of its own; joining by exact value with a
// hash table is far cheaper than joining by nearness, which the GLB writer then still does over
// the few vertices left. Meshes with bones or morph targets are left as they are: their extra
// per-vertex data is joined by the writer.

struct aiMesh;
struct aiScene;

namespace vaxo::engine {

// Answers whether the mesh was joined (false: it has bones or morph targets, or nothing to join).
bool join_identical_vertices(aiMesh &mesh);

void join_identical_vertices(aiScene &scene);

}  // namespace vaxo::engine
