/*
 * Shows GTK file choosers on the UI thread for callers on pool threads, and answers the web view's
 * confirm and alert requests. show allocates a PickerRun, posts open_picker through the
 * dispatcher, and blocks on the run's future until on_picker_response sets it; that handler then
 * deletes the run and the dialog. A confirm request keeps a reference on the script dialog until
 * the user answers, so the page's question is closed later without blocking the main loop.
 */
#include "shell/gtk/native_dialogs.h"

#include <future>

#include "shell/ui_thread.h"

namespace vaxo {

namespace {

// Heap-allocated per picker and owned by the shown dialog; on_picker_response deletes it right
// after setting the answer.
struct PickerRun {
    std::promise<Result<std::optional<DialogChoice>>> answer;
};

// "glb" becomes "*.[gG][lL][bB]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string &extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        char lower = g_ascii_tolower(c);
        char upper = g_ascii_toupper(c);
        // Characters with no case, such as digits, go in as they are: "gltf2" becomes
        // "*.[gG][lL][tT][fF]2".
        if (lower == upper)
            pattern += c;
        else
            pattern += std::string("[") + lower + upper + "]";
    }
    return pattern;
}

void on_picker_response(GtkNativeDialog *dialog, gint response, gpointer data) {
    auto *run = static_cast<PickerRun *>(data);
    std::optional<DialogChoice> choice;
    // Any response but accept, including closing the window, answers none. A local file gives its
    // path; a file with no local path gives its URI instead.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char *path = g_file_get_path(file)) {
                choice = DialogChoice::path(path);
                g_free(path);
            } else if (char *uri = g_file_get_uri(file)) {
                choice = DialogChoice::url(uri);
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    run->answer.set_value(choice);
    delete run;
    // Drops the reference from gtk_file_chooser_native_new in open_picker.
    g_object_unref(dialog);
}

void open_picker(const DialogRequest &request, GtkWindow *parent, PickerRun *run) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char *accept = "打开";
    if (request.kind == DialogKind::PickFolder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "选择";
    } else if (request.kind == DialogKind::SaveFile) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "保存";
    }
    GtkFileChooserNative *dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "取消");
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
    // With confirmation off, an existing file chosen for saving comes back like any other name.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (request.filter) {
        GtkFileFilter *filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        for (const auto &extension : request.filter->extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        // The added filter becomes the active one, so only matching files show at first.
        gtk_file_chooser_set_filter(chooser, filter);
    }
    if (request.start_directory)
        gtk_file_chooser_set_current_folder(chooser, request.start_directory->c_str());
    if (request.kind == DialogKind::SaveFile && request.default_file_name)
        gtk_file_chooser_set_current_name(chooser, request.default_file_name->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), run);
    // The parent may still be null if show runs before the main window exists; the dialog then has
    // no owner.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_confirm_response(GtkDialog *dialog, gint response, gpointer data) {
    auto *script_dialog = static_cast<WebKitScriptDialog *>(data);
    // Only OK confirms; Cancel, Escape or closing the question all give false to the page.
    webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(script_dialog);
    // Releases the reference taken in on_script_dialog; the WebKit script dialog must stay alive
    // until this point.
    webkit_script_dialog_unref(script_dialog);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView *, WebKitScriptDialog *script_dialog, gpointer data) {
    switch (webkit_script_dialog_get_dialog_type(script_dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        return TRUE;  // handled: nothing is shown and the page goes on at once
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
        // Kept because the answer arrives after this handler returns, in on_confirm_response.
        webkit_script_dialog_ref(script_dialog);
        GtkWidget *question = gtk_message_dialog_new(static_cast<GtkWindow *>(data), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                     GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                                     webkit_script_dialog_get_message(script_dialog));
        gtk_dialog_add_buttons(GTK_DIALOG(question), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_OK);
        gtk_window_set_modal(GTK_WINDOW(question), TRUE);
        g_signal_connect(question, "response", G_CALLBACK(on_confirm_response), script_dialog);
        gtk_widget_show(question);
        return TRUE;
    }
    default:
        // Other kinds, such as prompt, fall to WebKit's default handling.
        return FALSE;
    }
}

}  // namespace

Result<std::optional<DialogChoice>> GtkFileDialogs::show(const DialogRequest &request) {
    // Waiting below on the UI thread would block the loop that has to show the dialog, so such
    // calls are refused.
    if (on_ui_thread())
        return make_error("file dialogs cannot be shown from the UI thread");
    auto *run = new PickerRun;
    auto answer = run->answer.get_future();
    // Read atomically because set_parent stores it on the UI thread while show runs on a pool
    // thread.
    GtkWindow *parent = m_parent.load();
    m_ui->post([request, parent, run] { open_picker(request, parent, run); });
    // Blocks this pool thread until on_picker_response sets the promise.
    return answer.get();
}

void connect_script_dialogs(WebKitWebView *view, GtkWindow *parent) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace vaxo
