/*
 * Reply helpers over ResponseWriter: status reason texts, plain-text, error and JSON replies,
 * redirects with a resolved Location, and a content sniffer over a body's first 512 bytes. Each
 * helper edits w.header() before calling WriteHeader and then writes the body, ignoring Write's
 * result.
 */
#include "net/response.h"

#include "net/server_request.h"

namespace kelvo::net {

const base::Error ErrBodyNotAllowed(
    "http: request method or response status code does not allow body");
const base::Error ErrContentLength(
    "http: wrote more than the declared Content-Length");

namespace {

// Escapes the five HTML-special characters so the URL can sit inside the href attribute of the
// redirect body.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes each byte of 0x80 or above as two uppercase hex digits, e.g. byte 0xC3 as "%C3";
// ASCII bytes pass through.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool HasScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  size_t slash = url.find('/');
  return slash == std::string_view::npos || colon < slash;
}

// Gives a relative location the directory of the request's path, so that
// every client resolves it the same way.
std::string Absolute(const ServerRequest& r, std::string_view location) {
  if (location.empty() || location.front() == '/' || HasScheme(location)) {
    return std::string(location);
  }
  std::string_view dir = r.path();
  // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, leaving dir empty.
  dir = dir.substr(0, dir.rfind('/') + 1);
  // The query is split off so path cleaning cannot touch it, and it is appended back unchanged.
  std::string_view query;
  size_t q = location.find('?');
  if (q != std::string_view::npos) {
    query = location.substr(q);
    location = location.substr(0, q);
  }
  // A trailing slash the location had is restored if the cleaned join lacks it; e.g. path "/a/b"
  // with "c/" is joined as "/a/" + "c/" and must still end in '/'.
  bool trailing = !location.empty() && location.back() == '/';
  std::string joined = CleanPath(std::string(dir) + std::string(location));
  if (trailing && joined.back() != '/') joined.push_back('/');
  return joined + std::string(query);
}

// The whitespace set that is skipped before looking for an HTML tag.
bool IsWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool StartsWithFoldAt(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Reason phrases for the status line and redirect bodies; an unknown code gives "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  HeaderMap& h = w.header();
  // Drops any Content-Length set for the body the handler meant to send, since the error text
  // replaces it; nosniff keeps clients from reading the text as another type.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

// Unlike WriteError, this sends the text without adding a line feed.
void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

void WriteJSONBody(ResponseWriter& w, int status, std::string_view encoded) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(encoded);
}

void WriteNoContent(ResponseWriter& w) { w.WriteHeader(204); }

void Redirect(ResponseWriter& w, const ServerRequest& r,
              std::string_view location, int status) {
  // The Location is resolved before any header is touched; had_type is read before Location is
  // set, so only a type the caller set counts.
  std::string url = Absolute(r, location);
  HeaderMap& h = w.header();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  // HEAD gets the HTML type but no body; other methods get neither, and a type the caller set
  // suppresses both.
  if (!had_type && (r.method() == "GET" || r.method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.method() == "GET") {
    // E.g. a 302 to "/x" writes <a href="/x">Found</a>. followed by two line feeds.
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">" +
                       std::string(StatusText(status)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined; an empty body falls through every check to text/plain.
  data = data.substr(0, 512);
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  std::string_view text = data;
  // Leading whitespace is skipped for the tag match only; the byte check below still scans from
  // the start.
  while (!text.empty() && IsWhite(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE",
        "<DIV", "<P", "<!--", "<H1", "<TABLE", "<A", "<STYLE", "<BR", "<IFRAME",
        "<FONT", "<B"}) {
    // A tag matches, ignoring case, only when a space or '>' follows it: "<p>" is HTML, "<pre>"
    // does not match "<P", and text that ends right after a tag does not count.
    if (StartsWithFoldAt(text, tag) && text.size() > tag.size()) {
      char next = text[tag.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : data) {
    // Any control byte other than tab, line feed, form feed, carriage return and 0x1B marks the
    // data as binary.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) ||
        (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kelvo::net
