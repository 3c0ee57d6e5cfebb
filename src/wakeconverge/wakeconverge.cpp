#include "wakeconverge/wakeconverge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvo::wakeconverge {
namespace {

constexpr std::string_view kRefusal =
    "wakeconverge: refusing to write an unversioned payload — a file nobody "
    "can identify is the problem this exists to fix";
constexpr std::string_view kAbsentDetail =
    "not present on this seat — role-wake is not installed here, and a "
    "converge does not install it";

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::SystemTime NowOf(const ConvergeOptions& opts) {
  return opts.clock ? opts.clock() : base::SystemClock().Now();
}

// Replaces `path` under a fresh private directory made when missing.
base::Status WritePrivate(const std::string& path, std::string_view data) {
  if (auto st = base::MkdirAll(DirOf(path), 0700); !st) return st;
  return writeAtomic(path, data, 0600);
}

bool IsNotExist(const base::Error& err) {
  return base::Is(err, base::ErrNotExist);
}

}  // namespace

std::string String(Outcome o) {
  switch (o) {
    case kAbsent:
      return "ABSENT";
    case kUpToDate:
      return "up-to-date";
    case kWritten:
      return "written";
    case kLocallyModified:
      return "LOCALLY MODIFIED";
    default:
      return "ERROR";
  }
}

ConvergeOptions DefaultOptions(std::string_view home,
                               std::string_view version) {
  std::string h(home);
  ConvergeOptions opts;
  opts.bin_dir = h + "/.local/bin";
  opts.unit_dir = h + "/.config/systemd/user";
  opts.receipt_path = h + "/.local/state/kelvo/role-wake.receipt.json";
  opts.version = std::string(version);
  return opts;
}

std::string stamp(std::string_view text, std::string_view version) {
  std::string header = std::string(kStampMarker) + std::string(version) +
                       " — written by kelvo-runner from the embedded payload.\n"
                       "# Do not edit here: edit tooling/role-wake/ and ship a "
                       "build. A local edit is\n"
                       "# DETECTED and this file is then left alone, so your "
                       "change survives but stops\n"
                       "# receiving fixes.\n";
  size_t nl = text.find('\n');
  if (base::HasPrefix(text, "#!") && nl != std::string_view::npos) {
    std::string out(text.substr(0, nl + 1));
    out += header;
    out += text.substr(nl + 1);
    return out;
  }
  return header + std::string(text);
}

std::string unstamp(std::string_view text) {
  size_t at = text.find(kStampMarker);
  if (at == std::string_view::npos) return std::string(text);
  size_t end = at;
  for (int i = 0; i < 4; ++i) {
    end = text.find('\n', end);
    if (end == std::string_view::npos) return std::string(text);
    ++end;
  }
  std::string out(text.substr(0, at));
  out += text.substr(end);
  return out;
}

std::string stampedVersion(std::string_view text) {
  size_t at = text.find(kStampMarker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + kStampMarker.size());
  size_t end = rest.find_first_of(" \n");
  if (end == std::string_view::npos) return "";
  return std::string(rest.substr(0, end));
}

std::string destOf(const ConvergeOptions& opts, const rolewake::File& f) {
  const std::string& dir =
      f.Dir == rolewake::kUnitDir ? opts.unit_dir : opts.bin_dir;
  return dir + "/" + f.Base;
}

Receipt loadReceipt(const std::string& path) {
  Receipt r;
  if (path.empty()) return r;
  auto text = base::ReadFile(path);
  if (!text) return r;
  auto json = base::ParseJson(*text);
  if (!json || !json->is_object()) return r;
  const base::Json* files = base::FindKey(*json, "files");
  if (files == nullptr || !files->is_object()) return r;
  if (const base::Json* v = base::FindKey(*json, "version");
      v != nullptr && v->is_string()) {
    r.version = v->get<std::string>();
  }
  if (const base::Json* w = base::FindKey(*json, "written");
      w != nullptr && w->is_string()) {
    r.written = w->get<std::string>();
  }
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (it->is_string()) r.files[it.key()] = it->get<std::string>();
  }
  return r;
}

bool isOurs(const rolewake::File& f, std::string_view on_disk,
            const Receipt& receipt, const KnownPriorFn& known_prior) {
  if (auto it = receipt.files.find(f.Name);
      it != receipt.files.end() && it->second == rolewake::SHA256(on_disk)) {
    return true;
  }
  std::string bare = rolewake::SHA256(unstamp(on_disk));
  if (bare == f.SourceDigest()) return true;
  return known_prior ? known_prior(f.Name, bare)
                     : rolewake::IsKnownPrior(f.Name, bare);
}

base::Status writeAtomic(const std::string& path, std::string_view data,
                         mode_t mode) {
  std::string dir = DirOf(path);
  auto random = base::RandomBytes(8);
  if (!random) return base::Unexpected(random.error());
  std::string tmp = (dir == "/" ? "" : dir) + "/.role-wake-" +
                    base::HexEncode(*random) + ".tmp";
  int fd = ::open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Unexpected(base::PathError("open", tmp, errno));
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Unexpected(std::move(err));
  };
  if (auto st = base::WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  if (::fchmod(fd, mode) != 0) {
    return fail(base::PathError("chmod", tmp, errno));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(
        base::Errorf("rename %s %s: %w", tmp, path, base::ErrnoError(errno)));
  }
  return base::FsyncDir(dir);
}

base::Status saveReceipt(const std::string& path, const Receipt& receipt) {
  if (path.empty()) return base::Ok();
  base::OrderedJson doc;
  doc["version"] = receipt.version;
  doc["written"] = receipt.written;
  base::OrderedJson files = base::OrderedJson::object();
  for (const auto& [name, digest] : receipt.files) files[name] = digest;
  doc["files"] = std::move(files);
  return WritePrivate(path, base::DumpJsonIndent(doc, "", "  ") + "\n");
}

base::Status Converge(const ConvergeOptions& opts,
                      std::vector<Result>* results) {
  results->clear();
  if (opts.version.empty())
    return base::Unexpected(base::Error(std::string(kRefusal)));
  Receipt old = loadReceipt(opts.receipt_path);
  base::SystemTime now = NowOf(opts);
  Receipt fresh;
  fresh.version = opts.version;
  fresh.written = FormatTime(now);

  std::vector<rolewake::File> files =
      opts.files ? *opts.files : rolewake::Files();
  for (const rolewake::File& f : files) {
    Result r{.Name = f.Name, .Path = destOf(opts, f)};
    std::string want = f.Stampable ? stamp(f.Data, opts.version) : f.Data;
    auto disk = base::ReadFile(r.Path);
    if (!disk) {
      if (IsNotExist(disk.error())) {
        r.Outcome = kAbsent;
        r.Detail = std::string(kAbsentDetail);
      } else {
        r.Outcome = kError;
        r.Detail = disk.error().text();
      }
    } else if (rolewake::SHA256(*disk) == rolewake::SHA256(want)) {
      r.Outcome = kUpToDate;
      fresh.files[f.Name] = rolewake::SHA256(*disk);
    } else if (!isOurs(f, *disk, old, opts.known_prior)) {
      r.Outcome = kLocallyModified;
      r.Detail = base::Sprintf(
          "on-disk sha256 %s matches no version this repository has shipped; "
          "left untouched. Diff it against tooling/role-wake/%s and fold the "
          "change in, or delete it to accept the shipped copy",
          rolewake::SHA256(*disk).substr(0, 12), f.Name);
    } else if (opts.dry_run) {
      r.Outcome = kWritten;
      r.Detail = "dry run — not written";
    } else {
      base::Status st = opts.write_file ? opts.write_file(r.Path, want, f.Mode)
                                        : writeAtomic(r.Path, want, f.Mode);
      if (!st) {
        r.Outcome = kError;
        r.Detail = st.error().text();
      } else {
        r.Outcome = kWritten;
        r.Detail = "refreshed from the embedded payload";
        fresh.files[f.Name] = rolewake::SHA256(want);
      }
    }
    results->push_back(std::move(r));
  }
  std::sort(results->begin(), results->end(),
            [](const Result& a, const Result& b) { return a.Name < b.Name; });
  if (!opts.dry_run) {
    if (auto st = saveReceipt(opts.receipt_path, fresh); !st) return st;
  }
  return base::Ok();
}

std::vector<StatusLine> Status(const ConvergeOptions& opts) {
  Receipt receipt = loadReceipt(opts.receipt_path);
  std::vector<rolewake::File> files =
      opts.files ? *opts.files : rolewake::Files();
  std::vector<StatusLine> rows;
  for (const rolewake::File& f : files) {
    StatusLine row{.Name = f.Name, .Path = destOf(opts, f)};
    auto disk = base::ReadFile(row.Path);
    if (!disk) {
      row.State = "absent";
    } else {
      row.Present = true;
      row.Version = stampedVersion(*disk);
      if (!isOurs(f, *disk, receipt, opts.known_prior)) {
        row.State = "locally modified";
      } else if (!row.Version.empty()) {
        row.State = "shipped";
      } else {
        row.State = "unstamped prior release";
      }
    }
    rows.push_back(std::move(row));
  }
  std::sort(
      rows.begin(), rows.end(),
      [](const StatusLine& a, const StatusLine& b) { return a.Name < b.Name; });
  return rows;
}

std::string Report(const std::vector<Result>& results) {
  std::string out;
  for (const Result& r : results) {
    out += base::Sprintf("  role-wake %-26s %-16s %s\n", r.Name,
                         String(r.Outcome), r.Detail);
  }
  return out;
}

std::string StatusReport(const std::vector<StatusLine>& rows) {
  std::string out;
  for (const StatusLine& r : rows) {
    out += base::Sprintf("  %-26s %-18s %-24s %s\n", r.Name,
                         r.Version.empty() ? std::string("-") : r.Version,
                         r.State, r.Path);
  }
  return out;
}

std::string OutcomeLine(std::string_view version,
                        const std::vector<Result>& results) {
  int counts[5] = {0, 0, 0, 0, 0};
  for (const Result& r : results) {
    int o = r.Outcome;
    counts[(o >= 0 && o <= 3) ? o : 4]++;
  }
  return base::Sprintf(
      "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d "
      "locally modified, %d failed",
      version, counts[kWritten], counts[kUpToDate], counts[kAbsent],
      counts[kLocallyModified], counts[kError]);
}

std::string OutcomeKey(std::string_view version,
                       const std::vector<Result>& results) {
  std::vector<std::string> entries;
  for (const Result& r : results) {
    if (r.Outcome == kLocallyModified) {
      entries.push_back("LOCALLY MODIFIED:" + r.Name);
    } else if (r.Outcome != kAbsent && r.Outcome != kUpToDate &&
               r.Outcome != kWritten) {
      entries.push_back("ERROR:" + r.Name);
    }
  }
  std::sort(entries.begin(), entries.end());
  return OutcomeLine(version, results) + " | " + base::Join(entries, ",");
}

std::string OutcomePath(const ConvergeOptions& opts) {
  if (opts.receipt_path.empty()) return "";
  return DirOf(opts.receipt_path) + "/role-wake.converge.last";
}

base::Status NoteOutcome(const std::string& path, std::string_view key,
                         bool sticky, base::SystemTime now,
                         base::Duration period, bool* report) {
  std::string summary;
  std::optional<base::SystemTime> reported_at;
  if (!path.empty()) {
    if (auto text = base::ReadFile(path)) {
      if (auto json = base::ParseJson(*text); json && json->is_object()) {
        if (const base::Json* s = base::FindKey(*json, "summary");
            s != nullptr && s->is_string()) {
          summary = s->get<std::string>();
        }
        if (const base::Json* t = base::FindKey(*json, "reportedAt");
            t != nullptr && t->is_string()) {
          reported_at = ParseTime(t->get<std::string>());
        }
      }
    }
  }
  if (base::TrimSpace(summary) == base::TrimSpace(key)) {
    if (!sticky || period <= base::Duration::zero() || !reported_at ||
        now - *reported_at < period) {
      *report = false;
      return base::Ok();
    }
  }
  *report = true;
  if (path.empty()) return base::Ok();
  base::OrderedJson note;
  note["summary"] = std::string(key);
  note["reportedAt"] = FormatTime(now);
  return WritePrivate(path, base::DumpJson(note) + "\n");
}

std::string FormatTime(base::SystemTime t) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = base::Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out +
         base::Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

std::optional<base::SystemTime> ParseTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2),
       min = num(14, 2), sec = num(17, 2);
  if (!year || !mon || !day || !hour || !min || !sec || *mon < 1 || *mon > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    nanos = *num(start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') &&
             s[pos + 3] == ':') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  return base::SystemTime(
      std::chrono::duration_cast<base::SystemTime::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace kelvo::wakeconverge
