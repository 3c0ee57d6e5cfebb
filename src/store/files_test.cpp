/*
 * Exercises the file store against a real database and blob directory. Inline uploads are stored
 * by content, so equal bytes share one blob, and streams are staged so that a failed stream leaves
 * nothing behind. Direct records carry only a source, and deleting a project removes only the
 * blobs that no remaining inline record names. The FilesTest fixture opens a store on a fake clock
 * with a nested blob directory, and Upload is its shortcut for PutInlineFile. Pieces and ReadAll
 * move content in and out in small, odd-sized chunks, and Names lists the blob directory so that
 * any stray or staging file shows up in the assertions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "store/blobs.h"
#include "store/store.h"
#include "store/test_util.h"
#include "testsupport/wait.h"

namespace kelvo::store::files_test {
namespace {

namespace fs = std::filesystem;
using testing::RunSql;
using testing::ScratchDir;

// Fixed time for the fake clock. A row inserted before any Advance gets exactly this value as
// created, which EmptyUploadAndStoredDefaults checks against both GetFile and the JSON form.
constexpr int64_t kNow = 1772323200;
// Sentinel error that the failing reader returns, so tests can check with base::Is that it
// survives the store's wrapping.
const base::Error kBoom("boom");

// Collects the bare entry names of one directory level. Tests compare the result with an exact set
// of digests, so a leftover staging file or an extra blob appears as an unexpected name.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Yields `data` in pieces of `piece` bytes, then fails with kBoom when
// `fail` is set (instead of ending).
ContentReader Pieces(const std::string& data, size_t piece, bool fail = false) {
  // The lambda captures its own copy of data and its own read position, so the reader does not
  // depend on the caller's string staying alive while the store pulls from it.
  return [data, piece, fail, pos = size_t{0}](
             char* buf, size_t n) mutable -> base::Result<size_t> {
    // Once every byte has been handed out, the next call either ends the stream by returning zero
    // or reports kBoom. The error is never mixed with returned bytes.
    if (pos == data.size()) {
      if (fail) return base::Unexpected(kBoom);
      return size_t{0};
    }
    // Each call yields the smallest of the caller's buffer, the piece size and what remains. For
    // example, 300000 bytes in pieces of 12345 arrive as 24 full pieces and a last one of 3720
    // bytes, provided each buffer holds at least 12345.
    size_t k = std::min({n, piece, data.size() - pos});
    data.copy(buf, k, pos);
    pos += k;
    return k;
  };
}

// Drains a reader through a 7-byte buffer, so the content crosses many read boundaries. A
// zero-byte read ends the loop normally. A failed read is flagged by EXPECT_TRUE and also ends the
// loop, returning what was read so far.
std::string ReadAll(BlobReader& r) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database file and a blob path two levels below the scratch directory. A
  // store without SetBlobDir is covered separately by FilesNoBlobDirTest.
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->SetBlobDir(blobs_).has_value());
  }

  // Uploads data as a.txt and passes an empty kind through unchanged, so the default the store
  // applies can be seen. On failure it records a non-fatal failure and returns an empty record, so
  // the calling test keeps running and its later checks fail instead.
  record::File Upload(const std::string& data, const std::string& task = "t1",
                      const std::string& kind = "") {
    record::File f;
    f.task_id = task;
    f.name = "a.txt";
    f.kind = kind;
    auto got = store_->PutInlineFile(ctx_, f, StringContentReader(data));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? *got : record::File{};
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  std::string blobs_ = dir_.File("blobs/nested");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

// Two uploads of identical bytes get distinct ids but one blob, named by the lowercase hex digest.
// The blob file is created with mode 0600 and its directory with 0755.
TEST_F(FilesTest, SameContentIsStoredOnce) {
  const record::File a = Upload("hello");
  const record::File b = Upload("hello");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.sha256, base::Sha256Hex("hello"));
  EXPECT_EQ(b.sha256, a.sha256);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.mode, "inline");
  EXPECT_EQ(Names(blobs_),
            std::set<std::string>{a.sha256});  // one blob, no temp file

  struct stat st;
  ASSERT_EQ(stat(blobPath(blobs_, a.sha256).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(blobs_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, EmptyUploadAndStoredDefaults) {
  // An empty stream is accepted. It still produces a blob file and a record of size 0.
  const record::File e = Upload("");
  EXPECT_EQ(e.size, 0);
  EXPECT_EQ(e.sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(fs::exists(blobPath(blobs_, e.sha256)));
  // The returned record keeps the caller's kind and created...
  EXPECT_EQ(e.kind, "");
  EXPECT_EQ(e.created, 0);
  // ...while the row holds "input" and the insert time.
  auto got = store_->GetFile(ctx_, e.id);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->kind, "input");
  EXPECT_EQ(got->created, kNow);
  // The JSON form uses camelCase keys such as taskId and carries the stored defaults, not the
  // values the caller passed in.
  EXPECT_EQ(
      base::DumpJson(record::ToJson(*got)),
      R"({"id":")" + e.id +
          R"(","taskId":"t1","name":"a.txt","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
          R"("size":0,"mode":"inline","src":"","kind":"input","created":1772323200})");
}

TEST_F(FilesTest, LargeStreamInOddPieces) {
  // The letters shift by one or two every 7919 characters, so the content is not a short repeating
  // pattern that could hide misplaced pieces.
  std::string data;
  for (int i = 0; i < 300000; ++i)
    data += static_cast<char>('a' + i % 26 + i / 7919 % 3);
  record::File f;
  f.name = "big";
  auto got = store_->PutInlineFile(ctx_, f, Pieces(data, 12345));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->sha256, base::Sha256Hex(data));
  EXPECT_EQ(got->size, static_cast<int64_t>(data.size()));

  auto open = store_->OpenInlineContent(ctx_, got->id);
  ASSERT_TRUE(open.has_value()) << open.error().text();
  EXPECT_EQ(open->file.id, got->id);
  EXPECT_EQ(ReadAll(open->reader), data);
}

// The reader fails with kBoom after all 200000 bytes have been sent in pieces of up to 70000. The
// error gains a write blob prefix but still matches kBoom, and neither a staged file nor a record
// remains.
TEST_F(FilesTest, FailedStreamLeavesNothing) {
  record::File f;
  f.name = "x";
  auto got = store_->PutInlineFile(
      ctx_, f, Pieces(std::string(200000, 'q'), 70000, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "write blob: boom");
  EXPECT_TRUE(base::Is(got.error(), kBoom));
  EXPECT_TRUE(Names(blobs_).empty());
  // f.task_id was left empty, so listing the empty task id would show the record this upload would
  // have written.
  auto rows = store_->ListTaskFiles(ctx_, "", "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// The reader calls back into the store in the middle of the stream. The listing finishes within
// its deadline only if PutInlineFile is not holding the database connection while staging.
TEST_F(FilesTest, UploadHoldsNoConnectionWhileStreaming) {
  bool listed = false;
  // The first call does the listing and supplies one byte, and the second call ends the stream, so
  // the stored size is exactly 1.
  ContentReader reader = [&](char* buf, size_t) -> base::Result<size_t> {
    if (listed) return size_t{0};
    // Another operation in the middle of the stream: it would wait for the
    // connection, and time out, if the upload held it.
    auto [timed, cancel] =
        base::WithTimeout(ctx_, testsupport::kArrivalDeadline);
    auto rows = store_->ListTaskFiles(timed, "t1", "");
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    listed = true;
    buf[0] = 'z';
    return size_t{1};
  };
  auto got = store_->PutInlineFile(ctx_, record::File{}, reader);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(listed);
  EXPECT_EQ(got->size, 1);
}

// Four threads stage the same 150000 bytes at once. Every upload must succeed, exactly one blob
// with no staging leftovers must remain, and four separate records must exist.
TEST_F(FilesTest, ConcurrentUploadsOfTheSameContent) {
  const std::string data(150000, 'c');
  constexpr int kUploads = 4;
  std::vector<base::Result<record::File>> got(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      record::File f;
      f.task_id = "t";
      got[i] = store_->PutInlineFile(ctx_, f, Pieces(data, 4096));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(g->sha256, base::Sha256Hex(data));
  }
  EXPECT_EQ(Names(blobs_), std::set<std::string>{base::Sha256Hex(data)});
  EXPECT_EQ(store_->ListTaskFiles(ctx_, "t", "")->size(),
            static_cast<size_t>(kUploads));
}

TEST_F(FilesTest, InsertFailureKeepsTheBlob) {
  // Closing the store makes insertFile fail after Commit has already named the blob. The error
  // carries the insert file prefix, and the named blob stays in the directory.
  ASSERT_TRUE(store_->Close().has_value());
  auto got =
      store_->PutInlineFile(ctx_, record::File{}, StringContentReader("kept"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "insert file: sql: database is closed");
  EXPECT_EQ(Names(blobs_), std::set<std::string>{base::Sha256Hex("kept")});
}

// PutDirectFile ignores the caller's id and mode but keeps sha256 and size exactly as given, even
// values that are not a digest or a valid size. Without src it fails before touching the database.
TEST_F(FilesTest, DirectFiles) {
  record::File f;
  f.id = "callers-id";
  f.mode = "inline";
  f.task_id = "t1";
  f.name = "weights.bin";
  f.sha256 = "not-a-digest";
  f.size = -7;
  f.kind = "output";
  auto none = store_->PutDirectFile(ctx_, f);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "direct file requires src");

  f.src = "gpu1:/data/weights.bin";
  auto got = store_->PutDirectFile(ctx_, f);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->id, "callers-id");
  // Ids from genID are 16 characters long.
  EXPECT_EQ(got->id.size(), 16u);
  EXPECT_EQ(got->mode, "direct");
  auto row = store_->GetFile(ctx_, got->id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->sha256, "not-a-digest");
  EXPECT_EQ(row->size, -7);
  EXPECT_EQ(row->src, "gpu1:/data/weights.bin");
  EXPECT_EQ(row->kind, "output");

  // A direct record has no blob. OpenInlineContent rejects it by mode, so the blob directory stays
  // empty.
  auto open = store_->OpenInlineContent(ctx_, got->id);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "file " + got->id + " is direct, not inline");
  EXPECT_EQ(Names(blobs_).size(), 0u);
}

TEST_F(FilesTest, OpenInlineContentFailures) {
  // Not-found from GetFile reaches callers of OpenInlineContent unchanged, so IsNotFound still
  // recognises it.
  auto missing = store_->GetFile(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  auto open = store_->OpenInlineContent(ctx_, "nope");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(IsNotFound(open.error()));

  // A blob removed by hand: the record stays readable.
  const record::File f = Upload("gone");
  // Once the blob file is deleted outside the store, opening fails with the blob path in the
  // message, while the record itself stays readable through GetFile.
  ASSERT_TRUE(fs::remove(blobPath(blobs_, f.sha256)));
  open = store_->OpenInlineContent(ctx_, f.id);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "open blob: open " +
                                     blobPath(blobs_, f.sha256) +
                                     ": no such file or directory");
  EXPECT_TRUE(store_->GetFile(ctx_, f.id).has_value());

  // A stored digest that is no blob name never becomes a path.
  RunSql(path_,
         "INSERT INTO files (id, name, sha256, mode, created) VALUES "
         "('evil', 'x', '../../kelvo.db', 'inline', 1), "
         "('upper', 'x', '" +
             std::string(64, 'A') + "', 'inline', 1);");
  // Both rows are written with raw SQL. OpenBlob rejects their sha256 values by name before
  // building any path: one because it contains path characters, the other because it uses
  // upper-case hex.
  open = store_->OpenInlineContent(ctx_, "evil");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(),
            "open blob: invalid blob name \"../../kelvo.db\"");
  open = store_->OpenInlineContent(ctx_, "upper");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(
      base::HasPrefix(open.error().text(), "open blob: invalid blob name"));
}

// The records are created one second apart, so ORDER BY created gives a defined order. The upload
// to t2 must never appear, and the direct record, stored with no kind, lists under input.
TEST_F(FilesTest, ListTaskFilesByKindOldestFirst) {
  const record::File first = Upload("1", "t1");
  clock_.Advance(std::chrono::seconds(1));
  const record::File out = Upload("2", "t1", "output");
  clock_.Advance(std::chrono::seconds(1));
  const record::File third = Upload("3", "t1", "input");
  Upload("4", "t2");
  record::File d;
  d.task_id = "t1";
  d.src = "h:/p";
  clock_.Advance(std::chrono::seconds(1));
  auto direct = store_->PutDirectFile(ctx_, d);
  ASSERT_TRUE(direct.has_value());

  struct Case {
    std::string kind;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {first.id, out.id, third.id, direct->id}},
      {"input", {first.id, third.id, direct->id}},  // no kind reads as "input"
      {"output", {out.id}},
      {"other", {}},
  };
  for (const Case& c : cases) {
    auto rows = store_->ListTaskFiles(ctx_, "t1", c.kind);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    std::vector<std::string> ids;
    for (const auto& f : *rows) ids.push_back(f.id);
    EXPECT_EQ(ids, c.want) << c.kind;
  }
}

// Two projects, each with a task "<project>-t".
void TwoProjects(const std::string& db) {
  // Rows are inserted directly, so DeleteProject has two projects with one finished task each.
  RunSql(db,
         "INSERT INTO projects (name, created) VALUES ('gone', 1), ('keep', 1);"
         "INSERT INTO tasks (id, type, status, project) VALUES "
         "('gone-t', 'execute', 'done', 'gone'), "
         "('keep-t', 'execute', 'done', 'keep');");
}

TEST_F(FilesTest, DeleteProjectRemovesTheBlobsNoRecordNames) {
  TwoProjects(path_);
  // gone-t ends up with two records of one blob, a blob it shares with keep-t, and two rows whose
  // digests are not blob names. keep-t holds a direct record whose digest equals an existing blob.
  const record::File only = Upload("only gone's", "gone-t");
  Upload("only gone's", "gone-t");  // the same blob twice in one project
  const record::File shared_gone = Upload("shared", "gone-t");
  const record::File shared_keep = Upload("shared", "keep-t");
  const record::File kept = Upload("keep's own", "keep-t");
  const record::File loose = Upload("no task", "");
  // A direct record reads no blob: its digest keeps nothing in place.
  record::File direct;
  direct.task_id = "keep-t";
  direct.src = "gpu1:/data/x";
  direct.sha256 = only.sha256;
  ASSERT_TRUE(store_->PutDirectFile(ctx_, direct).has_value());
  // Stored digests that are no blob names never become paths: the first
  // would name the database file itself.
  RunSql(path_,
         "INSERT INTO files (id, task_id, name, sha256, mode, created) VALUES "
         "('evil', 'gone-t', 'x', '../../kelvo.db', 'inline', 1), "
         "('upper', 'gone-t', 'x', '" +
             std::string(64, 'A') + "', 'inline', 1);");
  // Four distinct contents were uploaded, so there are four blobs. The raw rows and the direct
  // record add no files.
  ASSERT_EQ(Names(blobs_).size(), 4u);

  ASSERT_TRUE(store_->DeleteProject(ctx_, "gone").has_value());

  // Only the blobs still named by surviving inline records remain. The blob of only gone's goes
  // even though a direct record in keep-t carries its digest.
  EXPECT_EQ(Names(blobs_), (std::set<std::string>{shared_keep.sha256, kept.sha256, loose.sha256}));
  // The database file must survive the removal pass, so a digest that looks like a path never
  // reached the file system.
  EXPECT_TRUE(fs::exists(path_));
  for (const record::File& f : {shared_keep, kept, loose}) {
    auto open = store_->OpenInlineContent(ctx_, f.id);
    ASSERT_TRUE(open.has_value()) << open.error().text();
    EXPECT_EQ(base::Sha256Hex(ReadAll(open->reader)), f.sha256);
  }
  for (const record::File& f : {only, shared_gone}) {
    auto gone = store_->GetFile(ctx_, f.id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(IsNotFound(gone.error()));
  }

  // A later upload of the removed content stores its blob again.
  const record::File again = Upload("only gone's", "keep-t");
  auto open = store_->OpenInlineContent(ctx_, again.id);
  ASSERT_TRUE(open.has_value()) << open.error().text();
  EXPECT_EQ(ReadAll(open->reader), "only gone's");
}

// A deletion that fails removes no blob.
TEST_F(FilesTest, DeleteProjectKeepsBlobsWhenItFails) {
  TwoProjects(path_);
  const record::File f = Upload("bytes", "gone-t");
  // A trigger makes deleting the project's facts row abort, so DeleteProject fails partway
  // through. The blob of gone-t's file must survive and remain readable.
  RunSql(path_,
         "INSERT INTO facts (project, key, value) VALUES ('gone', 'k', 'v');"
         "CREATE TRIGGER pinned BEFORE DELETE ON facts "
         "BEGIN SELECT RAISE(ABORT, 'rows are pinned'); END;");
  auto st = store_->DeleteProject(ctx_, "gone");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "delete project data from facts: rows are pinned");
  EXPECT_EQ(Names(blobs_), std::set<std::string>{f.sha256});
  EXPECT_TRUE(store_->OpenInlineContent(ctx_, f.id).has_value());
}

// An upload of the same bytes racing with the deletion of the only project
// that held them: the upload's record never ends up without its blob,
// whichever comes first. The upload waits for the connection while the
// deletion's transaction holds it, so it often gives its blob the blob's
// name before the deletion looks for records.
TEST_F(FilesTest, DeleteProjectRacingAnUploadOfTheSameBytes) {
  // Each round uses a fresh project and fresh content, so no earlier round's blob or record can
  // satisfy the check.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string project = "p" + std::to_string(i);
    const std::string content = "round " + std::to_string(i);
    RunSql(path_, base::Sprintf("INSERT INTO projects (name, created) VALUES ('%s', 1);"
                                "INSERT INTO tasks (id, type, status, project) VALUES "
                                "('%s-t', 'execute', 'done', '%s');",
                                project, project, project));
    Upload(content, project + "-t");

    // Both threads are released together, so the deletion and the upload of the same bytes overlap
    // as closely as the latch allows.
    std::latch start(2);
    base::Status deleted;
    std::thread deleter([&] {
      start.arrive_and_wait();
      deleted = store_->DeleteProject(ctx_, project);
    });
    start.arrive_and_wait();
    record::File f;
    f.task_id = "keeper";
    auto up = store_->PutInlineFile(ctx_, f, StringContentReader(content));
    deleter.join();
    // Whatever the order, both calls succeed and the record the upload stored under task keeper
    // still opens its blob with the right bytes.
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    ASSERT_TRUE(up.has_value()) << up.error().text();
    auto open = store_->OpenInlineContent(ctx_, up->id);
    ASSERT_TRUE(open.has_value()) << open.error().text();
    EXPECT_EQ(ReadAll(open->reader), content);
  }
}

// A store opened without SetBlobDir refuses inline uploads up front. Direct records, lookups and
// listings still work, since they need no blob directory.
TEST(FilesNoBlobDirTest, UploadsFailOtherOperationsWork) {
  ScratchDir dir;
  auto s = testing::OpenStore(dir.File("kelvo.db"));
  ASSERT_TRUE(s.has_value());
  base::Context ctx;
  auto up = (*s)->PutInlineFile(ctx, record::File{}, StringContentReader("x"));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().text(), "blob dir not configured");

  record::File d;
  d.task_id = "t";
  d.src = "h:/x";
  auto direct = (*s)->PutDirectFile(ctx, d);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE((*s)->GetFile(ctx, direct->id).has_value());
  auto rows = (*s)->ListTaskFiles(ctx, "t", "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

// The accepted names are 64 lower-case hex characters. The rejected inputs cover an empty name, a
// wrong length, upper case, a non-hex letter, a slash with a dot, and an embedded NUL.
TEST(BlobNameTest, OnlyLowerCaseDigests) {
  const std::string good(64, 'a');
  EXPECT_TRUE(IsBlobName(good));
  EXPECT_TRUE(IsBlobName(base::Sha256Hex("x")));
  for (const std::string& bad :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'),
        std::string(64, 'A'), std::string(63, 'a') + "g",
        std::string(62, 'a') + "/.", std::string(63, 'a') + '\0'}) {
    EXPECT_FALSE(IsBlobName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvo::store::files_test
