/*
 * Pins down the path helpers that work on text only, and a removal that never follows links. The
 * name and extension helpers give no name for ".", ".." or "/". They skip a trailing slash or "."
 * part and take the extension after the last dot of the name. A leading dot, as in ".glb", does
 * not start an extension. Prefix and equality checks compare whole parts after dropping repeated
 * slashes and "." parts, but they never resolve "..". absolute_path only puts the working folder
 * in front of a relative path. remove_path deletes a tree or a link and never enters a link it
 * finds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/paths.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

TEST(Paths, FinalComponentAndExtensionFollowComponentRules) {
    struct Case {
        const char *path;
        std::optional<std::string> name, ext;
    };
    // Worked rows: "x." has the empty extension, because a dot ends the name, while ".glb" has
    // none; "a/.." has no name rather than "a"; "archive.tar.gz" gives only "gz".
    const Case cases[] = {
        {"a/b/", "b", std::nullopt},        {"/x/model.gltf", "model.gltf", "gltf"},
        {"..", std::nullopt, std::nullopt},  {"a/..", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},   {"/", std::nullopt, std::nullopt},
        {"x.", "x.", ""},                    {".glb", ".glb", std::nullopt},
        {"a/b/.", "b", std::nullopt},        {"archive.tar.gz", "archive.tar.gz", "gz"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    }
}

TEST(Paths, WithExtensionAndParent) {
    EXPECT_EQ(with_extension("/d/model.gltf", "bin"), "/d/model.bin");
    EXPECT_EQ(with_extension("model", "bin"), "model.bin");
    // The old extension is replaced whatever its case, and the new one is used exactly as given.
    EXPECT_EQ(with_extension("x.SHP", "shx"), "x.shx");
    EXPECT_EQ(with_extension("x.", "bin"), "x.bin");
    // Since ".glb" has no extension, the new one is added after it instead of replacing anything.
    EXPECT_EQ(with_extension(".glb", "bin"), ".glb.bin");
    EXPECT_EQ(parent_dir("model.gltf"), ".");
    EXPECT_EQ(parent_dir("/a/b/c"), "/a/b");
    EXPECT_EQ(parent_dir("/a"), "/");
    // Repeated and trailing slashes are dropped before the last part is removed, so "a//b/" gives
    // "a".
    EXPECT_EQ(parent_dir("a//b/"), "a");
    EXPECT_FALSE(has_parent("/"));
    EXPECT_TRUE(has_parent("x"));
}

TEST(Paths, ComponentWisePrefix) {
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
    EXPECT_TRUE(path_starts_with("/a//b/./c", "/a/b"));
    // "bc" and "b" are compared as whole parts, so a plain string prefix is not enough.
    EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
    EXPECT_FALSE(path_starts_with("/a/../b", "/b"));  // ".." is not resolved
    // A relative path never starts with an absolute one, even when the parts match.
    EXPECT_FALSE(path_starts_with("a/b", "/a"));
    EXPECT_TRUE(path_equals("a//b/", "a/b"));
}

TEST(Paths, AbsolutePathKeepsDotsAndAbsoluteInput) {
    // An absolute input comes back unchanged, with ".." kept and not resolved.
    EXPECT_EQ(absolute_path("/x/../y"), "/x/../y");
    auto cwd = current_directory();
    ASSERT_TRUE(cwd);
    EXPECT_EQ(absolute_path("a/../b"), *cwd + "/a/../b");
}

TEST(Paths, RemovePathNeverFollowsLinks) {
    TempDir dir;
    std::string outside = dir.path() + "/outside";
    ASSERT_TRUE(create_directories(outside).ok());
    ASSERT_TRUE(write_file(outside + "/keep.txt", "keep").ok());
    std::string tree = dir.path() + "/tree";
    ASSERT_TRUE(create_directories(tree + "/sub").ok());
    ASSERT_TRUE(write_file(tree + "/sub/f", "x").ok());
    // A link inside the tree points at a folder outside it; removing the tree must delete the
    // link, not go into the folder.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir.path() + "/toplink").c_str()), 0);

    EXPECT_TRUE(remove_path(tree).ok());
    EXPECT_EQ(file_kind_no_follow(tree), FileKind::Missing);
    EXPECT_TRUE(remove_path(dir.path() + "/toplink").ok());
    EXPECT_EQ(file_kind_no_follow(dir.path() + "/toplink"), FileKind::Missing);
    // The file outside survives, so neither link was followed.
    EXPECT_TRUE(is_regular_file(outside + "/keep.txt"));
    // Removing something that isn't there counts as success.
    EXPECT_TRUE(remove_path(dir.path() + "/does-not-exist").ok());
}
