// The two browser pages of the coordinator, rendered from templates held in
// the program. Templates are parsed once at start-up (LoadPages); one that
// does not parse stops the program there, never at the first request.
//
// Every value is HTML-escaped where it lands (text and always-quoted
// attributes). The my-work page's script gets the board's name and the
// session's expiry as JSON literals (base::DumpJson, which escapes "<",
// ">", "&" and U+2028/9), the only unescaped insertions; task ids reach
// the script only through data- attributes.
//
// Thread-safe: a Pages is read-only once parsed; each render works on a
// private copy of the parsed template.
#ifndef KELVO_API_PAGES_H_
#define KELVO_API_PAGES_H_

#include <memory>
#include <string>
#include <string_view>

#include "api/page_views.h"
#include "base/error.h"

namespace kelvo::api {

class Pages {
 public:
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Parses both templates. Error: "parse template %q: <parser's message>".
  static base::Result<std::shared_ptr<const Pages>> Parse(
      std::string_view status_src, std::string_view my_src);

  base::Result<std::string> RenderStatus(const StatusView& v) const;
  base::Result<std::string> RenderMy(const MyView& v) const;

 private:
  struct Parsed;
  explicit Pages(std::unique_ptr<Parsed> parsed);
  std::unique_ptr<Parsed> parsed_;
};

// The program's own templates.
extern const std::string_view kStatusTemplate;
extern const std::string_view kMyTemplate;

// Pages::Parse of the program's own templates; start-up calls it once.
base::Result<std::shared_ptr<const Pages>> LoadPages();

}  // namespace kelvo::api

#endif  // KELVO_API_PAGES_H_
