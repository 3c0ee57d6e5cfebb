/*
 * Holds the control page's mustache source and parses it once, lazily, into a function-local
 * static. Each render fills a fresh data object with five keys and renders from a copy of that
 * parsed template. LoadPage forces the parse early, and a source that does not parse aborts the
 * program. ParsePage runs the same parse on any source but returns the error instead.
 */
#include "page.h"

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>

#include "base/format.h"

namespace kelvo::work {
namespace {

namespace mu = kainjow::mustache;

// Contributing drives both a section and an inverted section, so it picks the status label and
// whether the toggle posts to /stop or /start. Caps renders each item followed by a space, or a
// dash when the list is empty. The script posts to the button's data-action and alerts the status
// and trimmed body on failure; otherwise it reloads after 400 ms.
constexpr char kSource[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KelvoVorsk Work</title>
<style>
  body { background: #111418; color: #e6e6e6; font-family: ui-monospace, Menlo, Consolas, monospace;
         max-width: 640px; margin: 32px; }
  h1 { font-size: 20px; }
  .muted { color: #8a8f98; font-weight: normal; }
  table { border-collapse: collapse; margin: 16px 0; }
  td { padding: 4px 16px 4px 0; vertical-align: top; }
  td.k { color: #8a8f98; }
  td.v { color: #8cc8ff; }
  .on { color: #3fb950; }
  .off { color: #f85149; }
  button, a.btn { display: inline-block; background: #2f6fdb; color: #fff; border: 0;
                  border-radius: 6px; padding: 8px 14px; font: inherit; cursor: pointer;
                  text-decoration: none; margin-right: 8px; }
  button.stop { background: #8b1a1a; }
  p.note { font-size: 13px; margin-top: 24px; }
</style>
</head>
<body>
<h1>KelvoVorsk Work <span class="muted">· native worker app</span></h1>
<table>
  <tr><td class="k">Coordinator</td><td class="v">{{Coordinator}}</td></tr>
  <tr><td class="k">This machine</td><td class="v">{{Name}}</td></tr>
  <tr><td class="k">Contributing compute</td><td class="v">{{#Contributing}}<span class="on">● yes — running as a runner</span>{{/Contributing}}{{^Contributing}}<span class="off">○ paused</span>{{/Contributing}}</td></tr>
  <tr><td class="k">Capabilities</td><td class="v">{{#Caps}}{{.}} {{/Caps}}{{^Caps}}—{{/Caps}}</td></tr>
</table>
<p>
{{#Contributing}}<button id="toggle" class="stop" data-action="/stop">Stop contributing</button>{{/Contributing}}{{^Contributing}}<button id="toggle" data-action="/start">Start contributing</button>{{/Contributing}}
<a class="btn" href="{{BoardURL}}" target="_blank" rel="noopener">Open my task board →</a>
</p>
<p class="muted note">This app runs the task runner inside its own process: while it contributes,
this machine claims and runs tasks from the coordinator without anyone logging into it remotely.
A tray icon and a packaged installer are still to come.</p>
<script>
  const toggle = document.getElementById("toggle");
  toggle.addEventListener("click", async () => {
    const res = await fetch(toggle.dataset.action, { method: "POST" });
    if (!res.ok && res.status !== 204) {
      const text = (await res.text()).replace(/\s+$/, "");
      alert("Failed: " + res.status + " " + text);
      return;
    }
    setTimeout(() => location.reload(), 400);
  });
</script>
</body>
</html>
)html";

// Used only for the built-in source, where a parse error can only come with the program itself, so
// it prints to stderr and aborts.
mu::mustache MustParse(std::string_view name, std::string_view src) {
  mu::mustache t{std::string(src)};
  if (!t.is_valid()) {
    std::fprintf(stderr, "kelvo-work: parse template %s: %s\n",
                 std::string(name).c_str(), t.error_message().c_str());
    std::abort();
  }
  return t;
}

// Parsed on first use: the engine's delimiter strings are template
// statics, not yet built while other files' statics are initialised.
const mu::mustache& Parsed() {
  // A function-local static is initialised exactly once even under concurrent first calls, and
  // only when Parsed first runs.
  static const mu::mustache parsed = MustParse("work", kSource);
  return parsed;
}

}  // namespace

// kSource has static storage, so this view stays valid for the whole program.
const std::string_view kWorkTemplate = kSource;

// Calling this at start-up makes a broken template abort before any request is served.
void LoadPage() { (void)Parsed(); }

// The parsed template is discarded; only whether it parsed is reported.
base::Status ParsePage(std::string_view name, std::string_view src) {
  mu::mustache t{std::string(src)};
  if (!t.is_valid())
    return base::Fail("parse template %q: %s", name, t.error_message());
  return base::Ok();
}

std::string RenderPage(const PageValues& v) {
  mu::data d = mu::data::type::object;
  d.set("Coordinator", mu::data(v.coordinator));
  d.set("Name", mu::data(v.name));
  // Passing a real boolean makes {{#Contributing}} render only when true and {{^Contributing}}
  // only when false.
  d.set("Contributing", v.contributing ? mu::data(mu::data::type::bool_true)
                                       : mu::data(mu::data::type::bool_false));
  // An empty list renders nothing in {{#Caps}} and the dash in {{^Caps}}; caps {"gpu","cpu"}
  // renders as "gpu cpu ".
  mu::data caps = mu::data::type::list;
  for (const std::string& c : v.caps) caps.push_back(mu::data(c));
  d.set("Caps", caps);
  d.set("BoardURL", mu::data(v.board_url));
  // The engine keeps per-render state in the template.
  mu::mustache t = Parsed();
  return t.render(d);
}

}  // namespace kelvo::work
