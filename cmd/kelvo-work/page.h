// The control page: one mustache template, "work", parsed once as the
// program starts (LoadPage; a template that does not parse ends the
// program there) and rendered per request with five values. Every value goes
// through a double-brace tag, so it is HTML-escaped.
//
// Thread-safe: each render works on its own copy of the parsed template.
#ifndef KELVO_CMD_KELVO_WORK_PAGE_H_
#define KELVO_CMD_KELVO_WORK_PAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::work {

// The page's source.
extern const std::string_view kWorkTemplate;

struct PageValues {
  std::string coordinator;        // Coordinator
  std::string name;               // Name
  bool contributing = false;      // Contributing
  std::vector<std::string> caps;  // Caps, as configured
  std::string board_url;          // BoardURL: coordinator + "/app"
};

// Parses the page's template, ending the program when it does not parse.
void LoadPage();

// Parses `src` as the template named `name`. Error: "parse template %q: %s".
base::Status ParsePage(std::string_view name, std::string_view src);

// The page rendered from the template parsed at load; a rendering error
// leaves what was rendered.
std::string RenderPage(const PageValues& v);

}  // namespace kelvo::work

#endif  // KELVO_CMD_KELVO_WORK_PAGE_H_
