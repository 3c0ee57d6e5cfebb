/*
 * Serves the installable web app's fixed texts and draws its square PNG icon pixel by pixel.
 * IconPixelWhite decides each pixel from the size alone, and IconPNG paints an RGBA buffer from
 * it. IconPNG then hands the rows to libpng, whose write callback appends the bytes to a string.
 * CachedIconPNG keeps each successful encoding in a map behind one mutex for the life of the
 * process.
 */
#include "api/webapp_files.h"

#include <png.h>

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace kelvo::api {

const std::string_view kWebManifest = R"JSON({
  "name": "KelvoVorsk Work",
  "short_name": "Kelvo Work",
  "description": "Sign in and work your tasks from any device.",
  "start_url": "/app",
  "scope": "/",
  "display": "standalone",
  "orientation": "portrait-primary",
  "background_color": "#0f1115",
  "theme_color": "#2563eb",
  "icons": [
    { "src": "/icon-192.png", "sizes": "192x192", "type": "image/png", "purpose": "any maskable" },
    { "src": "/icon-512.png", "sizes": "512x512", "type": "image/png", "purpose": "any maskable" },
    { "src": "/icon.svg", "type": "image/svg+xml", "sizes": "any" }
  ]
}
)JSON";

// Navigations go to the network first: answering them from the cache
// would show a stale board (after a logout, the last user's) and serve the
// cached page for every address of the origin. The cached "/app" stands in
// only when the network fails.
const std::string_view kServiceWorker = R"JS(const CACHE = "kelvo-v1";
const SHELL = ["/app", "/manifest.webmanifest", "/icon-192.png", "/icon-512.png"];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting())
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  if (request.mode === "navigate") {
    event.respondWith(
      fetch(request).catch(() =>
        caches.match("/app").then((cached) => cached || Response.error())
      )
    );
    return;
  }
  const url = new URL(request.url);
  if (url.origin === self.location.origin && SHELL.includes(url.pathname)) {
    event.respondWith(caches.match(request).then((cached) => cached || fetch(request)));
  }
});
)JS";

// The same figure IconPixelWhite rasterises (ring, shaft, crossbar, lower arc) on a 100-unit
// square, plus two short strokes at the arc's ends that the pixel rules leave out.
const std::string_view kIconSVG =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">
<rect width="100" height="100" rx="22" fill="#2563eb"/>
<g fill="none" stroke="#ffffff" stroke-width="7" stroke-linecap="round" stroke-linejoin="round">
<circle cx="50" cy="22" r="8"/>
<path d="M50 30L50 76"/>
<path d="M32 38L68 38"/>
<path d="M20 58A30 30 0 0 0 80 58"/>
<path d="M20 58L15 50"/>
<path d="M80 58L85 50"/>
</g>
</svg>
)SVG";

// Each pixel is sampled at its centre (+0.5), with px measured from the vertical midline and py
// from the top, and every bound scales with n so each size draws the same shape. Example for
// n=192, x=96, y=20: px=0.5, py=20.5, and the distance to the ring centre (0, 38.4) is about 17.9.
// That lies inside 11.52..22.08, so the pixel is white.
bool IconPixelWhite(int n, int x, int y) {
  const double s = n;
  const double px = x + 0.5 - 0.5 * s;
  const double py = y + 0.5;
  const double ring = std::hypot(px, py - 0.2 * s);
  if (ring >= 0.06 * s && ring <= 0.115 * s) return true;
  if (std::abs(px) <= 0.045 * s && py >= 0.15 * s && py <= 0.72 * s)
    return true;
  if (std::abs(px) <= 0.2 * s && std::abs(py - 0.31 * s) <= 0.032 * s)
    return true;
  // The arc is a band around (0, 0.6n) kept only at or below its centre, so it bends downward.
  const double arms = std::hypot(px, py - 0.6 * s);
  return arms >= 0.205 * s && arms <= 0.27 * s && py >= 0.6 * s;
}

namespace {

// libpng write callback: the io pointer is the string given to png_set_write_fn, so the encoded
// bytes accumulate there in order.
void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by longjmp; the message is kept for the caller.
void OnPNGError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message;
  // Jumps back to the setjmp in IconPNG; a libpng error handler must not return normally.
  png_longjmp(png, 1);
}

void OnPNGWarning(png_structp, png_const_charp) {}

}  // namespace

base::Result<std::string> IconPNG(int n) {
  // Sizes of zero or less are refused before anything is allocated.
  if (n <= 0) return base::Fail("icon size %d out of range", n);
  const size_t side = static_cast<size_t>(n);
  std::vector<png_byte> pixels(side * side * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      png_byte* p =
          &pixels[(static_cast<size_t>(y) * side + static_cast<size_t>(x)) * 4];
      if (IconPixelWhite(n, x, y)) {
        p[0] = 255, p[1] = 255, p[2] = 255;
      } else {
        // Same blue as the SVG fill and the manifest theme colour, #2563eb.
        p[0] = 37, p[1] = 99, p[2] = 235;
      }
      p[3] = 255;
    }
  }
  std::vector<png_bytep> rows(side);
  // libpng takes an array of row pointers; these point into pixels, which must stay alive until
  // png_write_image returns.
  for (size_t y = 0; y < side; ++y) rows[y] = &pixels[y * side * 4];

  std::string out;
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error,
                                            OnPNGError, OnPNGWarning);
  if (png == nullptr) return base::Fail("encode icon: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("encode icon: out of memory");
  }
  // Any libpng error after this lands back here with error already set by OnPNGError; both structs
  // are freed before failing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("encode icon: %s", error);
  }
  png_set_write_fn(png, &out, AppendToString, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(n),
               static_cast<png_uint_32>(n), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

base::Result<std::string> CachedIconPNG(int n) {
  // The lock is held across IconPNG, so concurrent first calls for one size encode it once while
  // the others wait.
  static std::mutex mu;
  static std::map<int, std::string> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  auto png = IconPNG(n);
  // A failure is not cached, so the next call for that size tries again.
  if (!png) return png;
  cache.emplace(n, *png);
  return png;
}

}  // namespace kelvo::api
