#include "shell/gtk/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agent_api/server/agent_server.h"
#include "config/app_config.h"
#include "core/files.h"
#include "core/thread_names.h"
#include "jobs/engine_locator.h"
#include "jobs/job_service.h"
#include "shell/app_dirs.h"
#include "shell/background_setup.h"
#include "shell/blocking_pool.h"
#include "shell/command_router.h"
#include "shell/gtk/file_drops.h"
#include "shell/gtk/invoke_channel.h"
#include "shell/gtk/main_loop_dispatcher.h"
#include "shell/gtk/native_dialogs.h"
#include "shell/gtk/navigation_policy.h"
#include "shell/gtk/new_windows.h"
#include "shell/gtk/uri_schemes.h"
#include "shell/manifest_prefetch.h"
#include "shell/setup.h"
#include "shell/ui_thread.h"
#include "shell/web_renderer.h"

namespace vaxo {

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

struct DesktopApp {
    AppConfig config;
    std::shared_ptr<MainLoopDispatcher> ui;
    std::shared_ptr<GtkFileDialogs> dialogs;
    std::shared_ptr<AppHandle> handle;
    std::shared_ptr<CommandRouter> router;
    std::shared_ptr<ManifestPrefetch> manifest;
    std::unique_ptr<BackgroundSetup> setup;
    GtkApplication *gtk_app = nullptr;
    bool window_created = false;
};

[[noreturn]] void fatal(const std::string &message) {
    std::string line = message + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(101);
}

// How long the exit waits for the workers to write the endings of the runs it stopped.
constexpr auto kExitWriteLimit = std::chrono::seconds(3);

// Run events exit-requested and exit: stop every engine that still runs; their jobs end
// interrupted, to be retried. Never cancels the exit.
void stop_running_engines(DesktopApp &app) {
    if (auto state = app.handle->state->get())
        state->job_service->stop_engines_for_exit();
}

struct ConfigThreadResult {
    std::optional<Result<AppConfig>> config;
};

void *build_config_on_thread(void *data) {
    name_this_thread("vaxo-config");
    static_cast<ConfigThreadResult *>(data)->config = build_app_config();
    return nullptr;
}

// Built on a thread with an 8 MiB stack, joined at once.
AppConfig build_config() {
    ConfigThreadResult result;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConfigThreadStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, build_config_on_thread, &result);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        fatal("REDOVovaziviz cannot start the configuration thread: " + os_message(rc));
    pthread_join(thread, nullptr);
    if (!result.config || result.config->is_error())
        fatal("REDOVovaziviz configuration failed while it was being created: " +
              (result.config ? result.config->error() : std::string("no configuration")));
    return result.config->release_value();
}

gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer data) {
    stop_running_engines(*static_cast<DesktopApp *>(data));
    return FALSE;
}

gboolean on_exit_signal(gpointer data) {
    auto *app = static_cast<DesktopApp *>(data);
    stop_running_engines(*app);
    g_application_quit(G_APPLICATION(app->gtk_app));
    return G_SOURCE_CONTINUE;
}

void on_shutdown(GApplication *, gpointer data) {
    auto &app = *static_cast<DesktopApp *>(data);
    // A setup step still running would start the agent socket after it was stopped.
    if (app.setup)
        app.setup->join();
    stop_running_engines(app);
    // The listener closes and the socket file goes with the app.
    agent_api::server::stop();
    // The stopped runs' endings are written, and the instance's lock file goes with the app.
    if (auto state = app.handle->state->get())
        state->job_service->close_at_exit(kExitWriteLimit);
}

WebKitWebView *create_web_view(DesktopApp &app, GtkWindow *window) {
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    const char *allow_list[] = {"vaxo-app://localhost/*", nullptr};
    WebKitUserScript *script =
        webkit_user_script_new(app.config.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);  // the view holds it
    auto channel = std::make_unique<InvokeChannel>();
    channel->view = view;
    channel->router = app.router;
    channel->ui = app.ui;
    register_invoke_channel(manager, kInvokeHandlerName, std::move(channel));
    connect_script_dialogs(view, window);
    connect_navigation_policy(view);
    connect_new_windows(view, window);
    connect_file_drops(view);
    return view;
}

// Told once, without holding up the window: the job store was damaged, kept aside under a name
// with the time, and a fresh one started; or files of an export cut short were kept under other
// names.
void show_startup_notice(GtkWindow *window, const StartupNotice &told) {
    GtkWidget *notice = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", told.headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", told.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(notice), "确定", GTK_RESPONSE_OK);
    g_signal_connect_swapped(notice, "response", G_CALLBACK(gtk_widget_destroy), notice);
    gtk_widget_show(notice);
}

WebKitWebView *create_main_window(DesktopApp &app) {
    const WindowConfig &config = app.config.window;
    GtkWidget *window = gtk_application_window_new(app.gtk_app);
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &app);

    WebKitWebView *view = create_web_view(app, GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    app.dialogs->set_parent(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    return view;
}

void on_activate(GtkApplication *, gpointer data) {
    auto &app = *static_cast<DesktopApp *>(data);
    if (app.window_created)
        return;
    app.window_created = true;
    WebKitWebView *view = create_main_window(app);
    SetupInputs inputs = setup_inputs_from_environment();
    inputs.run_manifest = [prefetch = app.manifest](const std::string &engine_path) {
        return prefetch->take(engine_path);
    };
    // The page loads while the setup step runs; its first commands wait in the router until the
    // state is stored.
    GtkWindow *window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    app.setup = std::make_unique<BackgroundSetup>(
        std::move(inputs), app.handle, app.router, app.ui,
        [](const std::string &text) { fatal("REDOVovaziviz start-up failed: " + text); },
        [window](const StartupNotice &notice) { show_startup_notice(window, notice); });
    std::string page = std::string(kAppOrigin) + "/" + app.config.window.page;
    webkit_web_view_load_uri(view, page.c_str());
}

}  // namespace

int run_desktop_app(int argc, char **argv) {
    choose_web_renderer();  // first: it changes the environment, before any thread starts
    record_ui_thread();     // this thread runs the GTK main loop
    // Assemble: the dialog facility, the schemes' handle, the command router.
    auto app = std::make_unique<DesktopApp>();
    app->manifest = std::make_shared<ManifestPrefetch>(cli_path(resource_dir()));
    app->ui = std::make_shared<MainLoopDispatcher>();
    app->dialogs = std::make_shared<GtkFileDialogs>(app->ui);
    app->handle = std::make_shared<AppHandle>();
    app->handle->dialogs = app->dialogs;
    app->handle->startup_manifest = app->manifest;
    app->router = std::make_shared<CommandRouter>(app->handle, std::make_shared<GrowingPool>(), app->ui);

    app->config = build_config();

    if (!gtk_init_check(&argc, &argv))
        fatal("error while building REDOVovaziviz: cannot open the display");
    register_uri_schemes(webkit_web_context_get_default(), app->config, app->handle);
    app->gtk_app = gtk_application_new(app->config.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (!app->gtk_app)
        fatal("error while building REDOVovaziviz: invalid application identifier");
    g_set_application_name(app->config.identity.product_name.c_str());
    g_signal_connect(app->gtk_app, "activate", G_CALLBACK(on_activate), app.get());
    g_signal_connect(app->gtk_app, "shutdown", G_CALLBACK(on_shutdown), app.get());
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal_number, on_exit_signal, app.get());

    int status = g_application_run(G_APPLICATION(app->gtk_app), argc, argv);
    // Blocking-pool threads may still wait on engines or dialogs; the process ends here without
    // running destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace vaxo
