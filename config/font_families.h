#pragma once
// Which of the page's font families this system lacks. The page names its design's first choices
// ahead of the faces it falls back to, and the web view looks each family up again for every text
// size and weight it draws (tens of milliseconds at start-up for one that is not there); a page
// told which are missing leaves them out of its stacks and draws the same text from less work.
#include <string>
#include <vector>

namespace vaxo {

// The families of `families` the system's font configuration cannot give, in their order. A
// family counts as present when a font of that name is installed or the configuration binds the
// name strongly to one (an alias the web view accepts in its place), as the web view decides.
std::vector<std::string> absent_font_families(const std::vector<std::string> &families);

}  // namespace vaxo
