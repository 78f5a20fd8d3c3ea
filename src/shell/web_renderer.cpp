/*
 * Turns WebKit's DMA-BUF renderer off, through its environment variable, only when the user left
 * that variable unset and the DRI directory has no render node.
 */
#include "shell/web_renderer.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace vaxo {

bool has_gpu_render_node(const std::string &dri_dir) {
    DIR *dir = opendir(dri_dir.c_str());
    // An absent or unreadable directory counts as having no render node.
    if (!dir)
        return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

void choose_web_renderer(const std::string &dri_dir) {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
        return;
    if (!has_gpu_render_node(dri_dir))
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace vaxo
