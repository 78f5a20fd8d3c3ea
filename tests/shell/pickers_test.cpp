/*
 * Tests how pick_input_path and pick_output_path turn their arguments into a DialogRequest and the
 * dialog's choice into a path. A recording FileDialogs keeps the last request and answers a
 * scripted choice, so each call is checked both on what was asked and on what came back.
 */
#include <gtest/gtest.h>

#include "shell/pickers.h"

using namespace vaxo;

namespace {

// Records what a dialog was asked for and answers a scripted choice.
class RecordingDialogs final : public FileDialogs {
public:
    // Overwrites asked on each call, so checks see only the latest request.
    Result<std::optional<DialogChoice>> show(const DialogRequest &request) override {
        asked = request;
        return answer;
    }
    DialogRequest asked;
    // Defaults to the path /x, which each call returns unless a test sets another answer.
    std::optional<DialogChoice> answer = DialogChoice::path("/x");
};

}  // namespace

TEST(Pickers, InputDialogsByKind) {
    RecordingDialogs dialogs;
    // A folder pick gets no file filter even when extensions are given.
    EXPECT_EQ(pick_input_path(dialogs, true, {"shp", "obj"}).value(), "/x");
    EXPECT_EQ(dialogs.asked.kind, DialogKind::PickFolder);
    EXPECT_EQ(dialogs.asked.title, "选择输入数据目录");
    EXPECT_FALSE(dialogs.asked.filter);

    ASSERT_TRUE(pick_input_path(dialogs, false, {"OBJ", "fbx"}).ok());
    EXPECT_EQ(dialogs.asked.kind, DialogKind::OpenFile);
    EXPECT_EQ(dialogs.asked.title, "选择输入数据文件");
    ASSERT_TRUE(dialogs.asked.filter);
    EXPECT_EQ(dialogs.asked.filter->name, "支持的输入格式");
    // Extensions pass through as given, case included.
    EXPECT_EQ(dialogs.asked.filter->extensions, (std::vector<std::string>{"OBJ", "fbx"}));
    EXPECT_FALSE(dialogs.asked.start_directory);

    // An empty extension list gives no filter at all.
    ASSERT_TRUE(pick_input_path(dialogs, false, {}).ok());
    EXPECT_FALSE(dialogs.asked.filter);
}

TEST(Pickers, OutputDialogsNameTheDestination) {
    RecordingDialogs dialogs;
    struct Case {
        std::string to, name;
        bool batch;
        std::optional<std::string> suggested;
        DialogKind kind;
        std::string title, answer;
        std::optional<std::string> start, default_name;
    };
    // Worked cases: a suggested full path gives its directory as start and its file name as
    // default; a blank or bare suggestion gives no start directory; udb with My Model (2) gives My
    // Model -2.udbx; folder formats append a folder such as city-3dtiles or city-terrain to the
    // picked path, with converted standing in for an empty format or a name like ?!; batch always
    // picks a folder.
    const Case cases[] = {
        {"glb", "", false, "/data/out/result.glb", DialogKind::SaveFile, "选择输出文件", "/x", "/data/out", "result.glb"},
        {"udb", "My Model (2)", false, std::nullopt, DialogKind::SaveFile, "选择输出文件", "/x", std::nullopt,
         "My Model -2.udbx"},
        {"glb", "", false, "  \t", DialogKind::SaveFile, "选择输出文件", "/x", std::nullopt, "converted.glb"},
        {"glb", "", false, "bare.glb", DialogKind::SaveFile, "选择输出文件", "/x", std::nullopt, "bare.glb"},
        {"3dtiles", "city", false, std::nullopt, DialogKind::PickFolder, "选择输出位置", "/x/city-3dtiles"},
        {"CESIUM-TERRAIN", "city", false, std::nullopt, DialogKind::PickFolder, "选择输出位置", "/x/city-terrain"},
        {"3dtiles", "?!", false, std::nullopt, DialogKind::PickFolder, "选择输出位置", "/x/converted-3dtiles"},
        {"", "city", false, std::nullopt, DialogKind::PickFolder, "选择输出位置", "/x/city-converted"},
        {"glb", "city", true, "/data/out/a.glb", DialogKind::PickFolder, "选择批量输出文件夹", "/x", "/data/out"},
    };
    for (const auto &c : cases) {
        auto answer = pick_output_path(dialogs, c.to, c.name, c.batch, c.suggested);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.value(), c.answer) << c.to << " " << c.name;
        EXPECT_EQ(dialogs.asked.kind, c.kind) << c.to;
        EXPECT_EQ(dialogs.asked.title, c.title) << c.to;
        EXPECT_EQ(dialogs.asked.start_directory, c.start) << c.to;
        // Only save dialogs carry a default name and the output format filter.
        if (c.kind == DialogKind::SaveFile) {
            EXPECT_EQ(dialogs.asked.default_file_name, c.default_name) << c.to << " " << c.name;
            ASSERT_TRUE(dialogs.asked.filter);
            EXPECT_EQ(dialogs.asked.filter->name, "输出格式");
        } else {
            EXPECT_FALSE(dialogs.asked.filter) << c.to;
        }
    }
}

TEST(Pickers, CancelledDialogsAndUrlChoices) {
    RecordingDialogs dialogs;
    // A cancelled dialog is an empty optional, not an error, for both input and output and for
    // folder and file picks.
    dialogs.answer = std::nullopt;
    EXPECT_EQ(pick_input_path(dialogs, true, {}).value(), std::nullopt);
    EXPECT_EQ(pick_output_path(dialogs, "3dtiles", "city", false, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(pick_output_path(dialogs, "glb", "city", false, std::nullopt).value(), std::nullopt);

    // A file URL becomes a path with its percent escapes decoded, %20 giving a space; a URL naming
    // another host is refused.
    dialogs.answer = DialogChoice::url("file:///tmp/a%20b.glb");
    EXPECT_EQ(pick_output_path(dialogs, "glb", "x", false, std::nullopt).value(), "/tmp/a b.glb");
    dialogs.answer = DialogChoice::url("file://elsewhere/tmp/a.glb");
    EXPECT_EQ(pick_output_path(dialogs, "3dtiles", "x", false, std::nullopt).error(),
              "resolve selected path: URL is not a valid path");
}
