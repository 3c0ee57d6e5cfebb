/*
 * Builds a prefix tree of path segments from route patterns and dispatches each request through
 * it. Handle parses a pattern into a Route, walks or creates one Node per segment (literal
 * children keyed by decoded text, one shared wildcard child) and files the route in the last
 * node's ends or rests list. Serve first redirects unclean paths, then Match splits and decodes
 * the request path and Collect gathers candidate route lists, most specific first. The first list
 * holding a route for the request method wins. Routes are owned by Impl::routes, and nodes hold
 * only raw pointers to them.
 */
#include "net/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "net/urlencoded.h"

namespace kelvo::net {
namespace {

// One registered pattern. wilds gives, for each {name}, the index of the request segment that
// supplies its value; rest_depth is the index where a rest match begins, e.g. 2 for "/a/b/{x...}".
struct Route {
  std::string pattern;
  std::string method;  // empty: every method
  Handler handler;
  RouteOptions opts;
  std::vector<std::pair<size_t, std::string>> wilds;  // segment index, name
  bool has_rest = false;
  size_t rest_depth = 0;
  std::string rest_name;  // empty for a trailing "/"
};

// All {name} wildcards at one position share the single wild child, so "/a/{id}" and "/a/{other}"
// end in the same node and collide for one method.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::vector<const Route*> ends;   // routes whose pattern ends here
  std::vector<const Route*> rests;  // routes matching the rest from here
};

// A bad pattern is a programming error: the message goes to stderr and the process aborts instead
// of returning an error.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "net: bad route pattern %s: %s\n",
               base::Quote(pattern).c_str(), std::string(why).c_str());
  std::abort();
}

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Drops the first character, taken to be "/", then splits on "/" keeping empty segments: "/" gives
// [""], "/a/" gives ["a", ""], "/a//b" gives ["a", "", "b"].
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  path.remove_prefix(1);  // leading "/"
  for (;;) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// One candidate match: the routes of a node, reached exactly or as a rest
// match starting at `depth`.
struct Candidate {
  const std::vector<const Route*>* routes;
  bool rest;
  size_t depth;
};

// Preference is exact method, then GET standing in for HEAD, then a method-less route; nullptr
// when none applies. Handle forbids two routes with one method in the same list, so each kind has
// at most one entry.
const Route* PickByMethod(const std::vector<const Route*>& routes,
                          std::string_view method) {
  const Route* head_as_get = nullptr;
  const Route* any = nullptr;
  for (const Route* r : routes) {
    if (r->method == method) return r;
    if (method == "HEAD" && r->method == "GET") head_as_get = r;
    if (r->method.empty()) any = r;
  }
  return head_as_get ? head_as_get : any;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;

  // Depth-first, so candidates come out most specific first: the literal child is explored before
  // the wildcard child, and this node's rest routes are appended only after both. Rests are not
  // offered once every segment is consumed, so "/blobs" misses "/blobs/{rest...}" while "/blobs/"
  // (["blobs", ""]) reaches it.
  void Collect(const Node& node, const std::vector<std::string>& segs, size_t i,
               std::vector<Candidate>& out) const {
    if (i == segs.size()) {
      if (!node.ends.empty()) out.push_back({&node.ends, false, i});
      return;
    }
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
      Collect(*it->second, segs, i + 1, out);
    }
    // An empty segment never binds a {name}, so "/files/" misses "/files/{id}".
    if (node.wild && !segs[i].empty()) Collect(*node.wild, segs, i + 1, out);
    if (!node.rests.empty()) out.push_back({&node.rests, true, i});
  }

  std::vector<Candidate> Match(std::string_view raw_path,
                               std::vector<std::string>& segs) const {
    segs.clear();
    for (auto s : SplitSegments(raw_path)) {
      auto d = PathUnescape(s);
      // A segment that fails to decode is matched by its raw text.
      segs.push_back(d ? std::move(*d) : std::string(s));
    }
    std::vector<Candidate> out;
    Collect(root, segs, 0, out);
    return out;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Handle(std::string_view pattern, Handler handler,
                    RouteOptions opts) {
  auto route = std::make_unique<Route>();
  route->pattern.assign(pattern);
  route->handler = std::move(handler);
  route->opts = opts;
  std::string_view path = pattern;
  // The method is everything before the first space; with no space the route serves every method.
  // Extra spaces after the method are skipped.
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route->method.assign(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    for (char c : route->method) {
      if (c < 'A' || c > 'Z') BadPattern(pattern, "bad method");
    }
  }
  if (path.empty() || path.front() != '/')
    BadPattern(pattern, "path must start with /");

  Node* node = &impl_->root;
  std::vector<std::string_view> segs = SplitSegments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    const bool last = i + 1 == segs.size();
    if (last && seg.empty() && i > 0) {
      // "/x/": the whole subtree below /x/.
      route->has_rest = true;
      route->rest_depth = i;
      break;
    }
    if (last && seg.empty()) {  // the pattern "/"
      route->has_rest = true;
      route->rest_depth = 0;
      break;
    }
    if (seg.starts_with('{')) {
      if (!seg.ends_with('}')) BadPattern(pattern, "unclosed wildcard");
      std::string_view name = seg.substr(1, seg.size() - 2);
      // {$} adds a literal "" child, reached only by the empty last segment of a path ending in
      // "/", e.g. "/" itself for "GET /{$}".
      if (name == "$") {
        if (!last) BadPattern(pattern, "{$} must end the pattern");
        auto& child = node->literals[""];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        continue;
      }
      // A rest wildcard does not descend: the route is filed in this node's rests with rest_depth
      // i, the index of the first segment it captures.
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        if (!last) BadPattern(pattern, "{name...} must end the pattern");
        if (!IsIdent(name)) BadPattern(pattern, "bad wildcard name");
        route->has_rest = true;
        route->rest_depth = i;
        route->rest_name.assign(name);
        break;
      }
      if (!IsIdent(name)) BadPattern(pattern, "bad wildcard name");
      for (const auto& [d, n] : route->wilds) {
        if (n == name) BadPattern(pattern, "duplicate wildcard name");
      }
      route->wilds.emplace_back(i, std::string(name));
      if (!node->wild) node->wild = std::make_unique<Node>();
      node = node->wild.get();
      continue;
    }
    if (seg.find_first_of("{}") != std::string_view::npos) {
      BadPattern(pattern, "a wildcard must be a whole segment");
    }
    // Literal segments are decoded like request segments, so a pattern's "%41" matches a request's
    // "A" or "%41".
    auto decoded = PathUnescape(seg);
    if (!decoded) BadPattern(pattern, decoded.error().text());
    auto& child = node->literals[*decoded];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // A conflict is the same method in the same list of the same node; a GET route and a method-less
  // route may share a node.
  auto& list = route->has_rest ? node->rests : node->ends;
  for (const Route* other : list) {
    if (other->method == route->method) {
      BadPattern(pattern, "conflicts with " + base::Quote(other->pattern));
    }
  }
  list.push_back(route.get());
  impl_->routes.push_back(std::move(route));
}

void Router::Serve(ResponseWriter& w, ServerRequest& r) const {
  const std::string& method = r.method();
  // Cleanliness is judged on the decoded path, so "%2e%2e" counts as ".."; CONNECT and "*" are
  // exempt. The target is re-escaped and keeps the query.
  if (method != "CONNECT" && r.path() != "*") {
    std::string clean = CleanPath(r.path());
    if (clean != r.path()) {
      std::string to = EscapePath(clean);
      if (!r.raw_query().empty()) to += "?" + r.raw_query();
      Redirect(w, r, to, 301);
      return;
    }
  }

  std::vector<std::string> segs;
  std::vector<Candidate> found = impl_->Match(r.raw_path(), segs);
  // A candidate with no route for the method falls through, so "GET /files/ref" reaches
  // "/files/{id}" when the literal "ref" has only POST.
  for (const Candidate& c : found) {
    const Route* route = PickByMethod(*c.routes, method);
    if (route == nullptr) continue;
    for (const auto& [depth, name] : route->wilds)
      r.SetPathValue(name, segs[depth]);
    // The rest value joins decoded segments from c.depth with "/", e.g. "/blobs/x/y%20z" gives
    // "x/y z"; a trailing-slash route has no rest_name and sets nothing.
    if (c.rest && !route->rest_name.empty()) {
      std::string rest;
      for (size_t i = c.depth; i < segs.size(); ++i) {
        if (i > c.depth) rest.push_back('/');
        rest += segs[i];
      }
      r.SetPathValue(route->rest_name, std::move(rest));
    }
    if (route->opts.max_body_bytes)
      r.body().SetLimit(*route->opts.max_body_bytes);
    route->handler(w, r);
    return;
  }

  // Nothing matched at all: try the path with "/" appended. Only a candidate ending exactly at the
  // new empty segment counts, an exact match or a rest starting there, so a catch-all higher up
  // never causes this redirect.
  if (found.empty()) {
    if (!r.raw_path().ends_with('/')) {
      std::string with_slash = r.raw_path() + "/";
      std::vector<std::string> segs2;
      for (const Candidate& c : impl_->Match(with_slash, segs2)) {
        const bool exact = c.depth == segs2.size() - 1 || !c.rest;
        if (exact && PickByMethod(*c.routes, method) != nullptr) {
          if (!r.raw_query().empty()) with_slash += "?" + r.raw_query();
          Redirect(w, r, with_slash, 301);
          return;
        }
      }
    }
    NotFound(w);
    return;
  }

  // Every candidate failed only on method, so none holds a method-less route and Allow gets no
  // empty entry. Sorting and deduplicating lists GET's HEAD once even beside an explicit HEAD
  // route.
  std::vector<std::string> allow;
  for (const Candidate& c : found) {
    for (const Route* route : *c.routes) {
      allow.push_back(route->method);
      if (route->method == "GET") allow.push_back("HEAD");
    }
  }
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  std::string joined;
  for (const auto& m : allow) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  w.header().Set("Allow", joined);
  WriteError(w, 405, "Method Not Allowed");
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, ServerRequest& r) { Serve(w, r); };
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->routes.size());
  for (const auto& route : impl_->routes) out.push_back(route->pattern);
  return out;
}

}  // namespace kelvo::net
