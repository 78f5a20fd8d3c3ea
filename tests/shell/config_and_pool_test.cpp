/*
 * Checks the shell's start-up pieces one at a time: the built application configuration and its
 * page start script, which font families the system lacks, lookup and inflation of zlib-packed
 * embedded assets, and the growing thread pool. The asset test packs a page with compress2 itself
 * and builds a two-entry table by hand. The pool test makes twelve jobs block on one another, then
 * waits for idle threads to exit.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "config/app_config.h"
#include "config/embedded_assets.h"
#include "config/font_families.h"
#include "shell/blocking_pool.h"

using namespace vaxo;

// Under LeakSanitizer: fontconfig keeps a few bytes of parsing its configuration files that it
// never frees, once for the process. Its frames have no frame pointers, so the leak's stack ends
// in the library and only the library's name can tell it.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

TEST(AppConfiguration, IdentityWindowAndPolicy) {
    AppConfig config = build_app_config().value();
    EXPECT_EQ(config.identity.identifier, "com.vaxo.converter");
    EXPECT_EQ(config.identity.product_name, "飞岩格式转换工具");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.title, "飞岩格式转换工具 · REDOVovaziviz");
    EXPECT_EQ(std::pair(config.window.width, config.window.height), std::pair(1280, 820));
    EXPECT_EQ(std::pair(config.window.min_width, config.window.min_height), std::pair(980, 640));
    // The exact length pins the whole policy text, and the two finds check that it holds no sha256
    // sources and no localhost:1420 origin.
    EXPECT_EQ(config.content_security_policy.size(), 385u);
    EXPECT_EQ(config.content_security_policy.find("sha256-"), std::string::npos);
    EXPECT_EQ(config.content_security_policy.find("localhost:1420"), std::string::npos);
    EXPECT_FALSE(config.permissions.dialogs.message);
    EXPECT_FALSE(config.permissions.dialogs.ask);
    EXPECT_NE(config.start_script.find("\"vaxoInvoke\""), std::string::npos);
    EXPECT_NE(config.start_script.find("__VAXO_SHELL_INTERNALS__"), std::string::npos);
}

TEST(AppConfiguration, StartScriptTellsThePageWhichFontFamiliesAreMissing) {
    std::string script = shell_start_script("vaxoInvoke", {"Inter", "JetBrains \"Mono\""});
    // Family names become a frozen array with inner quotes escaped, so JetBrains "Mono" appears as
    // "JetBrains \"Mono\"" in the script; the C++ literal doubles each backslash again.
    EXPECT_NE(script.find("fonts = Object.freeze({ absent: Object.freeze([\"Inter\",\"JetBrains \\\"Mono\\\"\"]) })"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("core: Object.freeze({ invoke }), fonts"), std::string::npos);
    EXPECT_NE(shell_start_script("vaxoInvoke", {}).find("absent: Object.freeze([])"), std::string::npos);
}

TEST(FontFamilies, AnInstalledFamilyIsPresentAndAnUnknownOneAbsent) {
    // The page's Chinese sans face is installed with the application's dependencies.
    EXPECT_EQ(absent_font_families({"Noto Sans CJK SC", "No Such Family 7f3a", "noto sans cjk sc"}),
              std::vector<std::string>{"No Such Family 7f3a"});
    EXPECT_TRUE(absent_font_families({}).empty());
    for (const auto &family : absent_font_families(kPageFontFamilies))
        EXPECT_NE(family, "Noto Sans CJK SC");
}

TEST(EmbeddedAssets, LookupInflateAndContentTypes) {
    std::string page = "<!doctype html><title>x</title>";
    // compressBound gives the worst-case size; compress2 then lowers bound to the bytes written,
    // which becomes the entry's packed length.
    uLongf bound = compressBound(page.size());
    std::vector<unsigned char> packed(bound);
    ASSERT_EQ(compress2(packed.data(), &bound, reinterpret_cast<const Bytef *>(page.data()), page.size(), 9), Z_OK);
    // Each entry is path, packed bytes, packed length and unpacked size; the second claims 3
    // packed bytes and 99 unpacked, so inflating it must fail.
    EmbeddedAsset items[] = {{"/index.html", packed.data(), bound, page.size()},
                             {"/favicon.png", packed.data(), 3, 99}};
    AssetTable table{items, 2};
    ASSERT_NE(find_asset(table, "/"), nullptr);
    EXPECT_EQ(inflate_asset(*find_asset(table, "/")).value(), page);
    EXPECT_EQ(find_asset(table, "/index.htm"), nullptr);
    EXPECT_EQ(find_asset(table, "/vendor/../index.html"), nullptr);
    EXPECT_FALSE(inflate_asset(items[1]).ok());
    // The type follows the extension alone, ignoring case, as /X.PNG shows; with no extension it
    // is application/octet-stream.
    const std::pair<const char *, const char *> types[] = {
        {"/index.html", "text/html; charset=utf-8"}, {"/desktop-adapter.js", "text/javascript; charset=utf-8"},
        {"/vendor/litegraph.css", "text/css; charset=utf-8"}, {"/vendor/LICENSE-litegraph.txt", "text/plain; charset=utf-8"},
        {"/favicon.png", "image/png"}, {"/X.PNG", "image/png"}, {"/noext", "application/octet-stream"}};
    for (auto [path, type] : types)
        EXPECT_EQ(asset_content_type(path), type) << path;
}

TEST(GrowingPool, RunsEveryJobAtOnceAndLetsIdleThreadsGo) {
    GrowingPool pool(50);
    constexpr int kJobs = 12;
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
                            std::unique_lock lock(mutex);
                            ++started;
                            all_started.notify_all();
                            // Each job waits for all the others: only a pool with a thread per
                            // busy job gets past this.
                            all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == kJobs; });
                            ++finished;
                        })
                        .ok());
    }
    // Waits at most 1000 times 5 ms, about five seconds, so a pool that runs jobs one after
    // another fails here rather than hanging.
    for (int i = 0; i < 1000 && finished < kJobs; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_EQ(started, kJobs);
    // Idle threads must leave on their own within about two seconds, 200 waits of 10 ms.
    for (int i = 0; i < 200 && pool.thread_count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.thread_count(), 0u);

    // A job that throws does not end its thread's usefulness.
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }).ok());
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.spawn([&] { ran = true; }).ok());
    for (int i = 0; i < 200 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
}
