#pragma once
// Which of WebKit's renderers the window uses. Without a GPU render node, the DMA-BUF renderer
// draws through a software GL stack and costs the web process far more processor time at start-up
// than the plain shared-memory path, so it is turned off then, unless the user chose either way.
#include <string>

namespace vaxo {

// Whether `dri_dir` holds a render node (renderD*).
bool has_gpu_render_node(const std::string &dri_dir);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when it is unset and `dri_dir` has no render node. Called
// before any other thread starts (it changes the environment).
void choose_web_renderer(const std::string &dri_dir = "/dev/dri");

}  // namespace vaxo
