/*
 * Exercises the file routes over real HTTP and checks replies against the blob directory on disk
 * and the store. FileRoutesTest builds on HTTPTest, gives each test its own blob directory and a
 * user token, and offers Raw for one authorized request, Upload for a parsed upload record and
 * Open for a raw connection. Open serves the chunked, truncated, abandoned and very large
 * transfers. Some tests act past HTTP: they resize a blob, drop a table through a second database
 * handle, restart the server or read peak process memory. FileTenancyTest switches a ChainTest
 * server to per-host tenants.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/chain_test_fixture.h"
#include "api/http_test_fixture.h"
#include "api/store_pool.h"
#include "base/crypto.h"
#include "base/format.h"
#include "store/blobs.h"
#include "store/sqlite.h"

namespace kelvo::api {
namespace {

namespace fs = std::filesystem;
using testing::HTTPReply;
using testing::HTTPTest;

// Compared with the sha256 that the zero-byte upload reports further down.
constexpr char kEmptyDigest[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A failed draw is recorded as a test failure and yields an empty string.
std::string RandomContent(size_t n) {
  auto bytes = base::RandomBytes(n);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

class FileRoutesTest : public HTTPTest {
 protected:
  // The blob directory is set on the store before any upload; the token is what Raw and Open send.
  void SetUp() override {
    HTTPTest::SetUp();
    blobs_ = dir_.File("blobs");
    ASSERT_TRUE(store_->SetBlobDir(blobs_));
    user_ = MakeToken("user");
  }

  // One request with the user's token, reply headers kept.
  net::testkit::ClientResponse Raw(std::string_view method,
                                   std::string_view target,
                                   std::string_view body = "",
                                   net::HeaderMap headers = {}) {
    // Set, not added, so a caller's header map cannot carry another Authorization.
    headers.Set("Authorization", "Bearer " + user_);
    auto r = net::testkit::Do(http_->Address(), method, target, body, headers);
    EXPECT_TRUE(r) << method << " " << target << ": "
                   << (r ? "" : r.error().text());
    // A failed request yields an empty response, so the caller's status checks fail instead of
    // dereferencing an error.
    return r ? *r : net::testkit::ClientResponse{};
  }

  // Uploads `content` and gives the reply's record.
  base::Json Upload(std::string_view content,
                    std::string_view query = "name=f.bin") {
    auto reply = Raw("POST", "/files?" + std::string(query), content);
    // A body that is not JSON gives an empty Json, so every field check after it fails.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto j = base::ParseJson(reply.body);
    return j ? *j : base::Json();
  }

  // Names of the entries in the blob directory.
  std::vector<std::string> BlobEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(blobs_))
      names.push_back(e.path().filename());
    return names;
  }

  // An authenticated raw connection with `head` (request line and
  // headers, without the final blank line) sent.
  net::testkit::TestConn Open(std::string_view head) {
    auto conn = net::testkit::TestConn::Dial(http_->Address());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->Send(base::Sprintf(
        "%s\r\nHost: t\r\nAuthorization: Bearer %s\r\n\r\n", head, user_)));
    return std::move(*conn);
  }

  std::string blobs_, user_;
};

TEST_F(FileRoutesTest, RoundTripOfRandomBytes) {
  // 300 KiB is more than the route's 256 KiB copy buffer, so the download takes at least two reads
  // of the blob.
  const std::string content =
      RandomContent(300 << 10);  // several reply buffers
  clock_.SetUnix(1700000500);
  base::Json put = Upload(content, "name=out.png&task=t1&kind=output&src=gen");
  EXPECT_EQ(put["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(put["sha256"], base::Sha256Hex(content));
  EXPECT_EQ(put["size"], content.size());
  EXPECT_EQ(put["mode"], "inline");
  EXPECT_EQ(put["name"], "out.png");
  EXPECT_EQ(put["taskId"], "t1");
  EXPECT_EQ(put["kind"], "output");
  EXPECT_EQ(put["src"], "gen");
  EXPECT_EQ(put["created"], 1700000500);

  const std::string id = put["id"];
  auto got = Raw("GET", "/files/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(got.headers.Get("X-File-Name"), "out.png");
  EXPECT_EQ(got.headers.Get("X-File-Sha256"), base::Sha256Hex(content));
  EXPECT_EQ(base::Sha256Hex(got.body), base::Sha256Hex(content));
  EXPECT_EQ(got.body.size(), content.size());

  // The upload's reply is the stored row.
  auto meta = Raw("GET", "/files/" + id + "/meta");
  EXPECT_EQ(meta.status, 200);
  // Equal JSON proves the upload reply already carried the stored kind and created time.
  EXPECT_EQ(base::ParseJson(meta.body).value_or(base::Json()), put);

  // A range is not offered: the whole content comes back.
  net::HeaderMap range;
  range.Set("Range", "bytes=0-9");
  // The Range header is ignored: 200 rather than 206, with the full length.
  auto ranged = Raw("GET", "/files/" + id, "", range);
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body.size(), content.size());
}

TEST_F(FileRoutesTest, SameBytesShareOneBlobAndEmptyBodyIsStored) {
  const std::string content = RandomContent(1000);
  base::Json a = Upload(content);
  base::Json b = Upload(content, "name=g.bin");
  // Two records with distinct ids point at one blob file named by the shared digest; an upload
  // without kind is stored as input.
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["sha256"], b["sha256"]);
  EXPECT_THAT(BlobEntries(),
              ::testing::ElementsAre(a["sha256"].get<std::string>()));
  EXPECT_EQ(a["kind"], "input");

  // A zero-byte body still makes a record and a 200 download with Content-Length 0.
  base::Json empty = Upload("", "name=empty");
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["sha256"], kEmptyDigest);
  auto got = Raw("GET", "/files/" + empty["id"].get<std::string>());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Length"), "0");
  EXPECT_EQ(got.body, "");
}

TEST_F(FileRoutesTest, ChunkedUpload) {
  // The raw connection lets the test write the chunk framing itself.
  net::testkit::TestConn conn =
      Open("POST /files?name=c.txt HTTP/1.1\r\nTransfer-Encoding: chunked");
  ASSERT_TRUE(conn.Send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto reply = conn.ReadResponse();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto j = base::ParseJson(reply->body);
  ASSERT_TRUE(j);
  // Chunks of 5 and 6 bytes join to 11; the framing never reaches the stored content.
  EXPECT_EQ((*j)["size"], 11);
  EXPECT_EQ((*j)["sha256"], base::Sha256Hex("hello world"));
}

TEST_F(FileRoutesTest, RefusalsAndMissingFiles) {
  auto noname = Raw("POST", "/files", "data");
  EXPECT_EQ(noname.status, 400);
  EXPECT_EQ(noname.body, "name is required\n");
  // An empty name counts as missing, and refused uploads leave no blob.
  EXPECT_EQ(Raw("POST", "/files?name=", "data").status, 400);
  EXPECT_TRUE(BlobEntries().empty());

  // A direct file without src is refused with the store's own text; a body that is not JSON is
  // also 400.
  auto nosrc = Raw("POST", "/files/ref", R"({"name":"big","taskId":"t"})");
  EXPECT_EQ(nosrc.status, 400);
  EXPECT_EQ(nosrc.body, "direct file requires src\n");
  EXPECT_EQ(Raw("POST", "/files/ref", "{").status, 400);

  for (const char* target : {"/files/nope", "/files/nope/meta"}) {
    auto reply = Raw("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "no such file\n") << target;
  }
  // An unknown task lists as an empty array, not 404.
  EXPECT_EQ(Raw("GET", "/tasks/none/files").body, "[]\n");
}

TEST_F(FileRoutesTest, DirectFilesAreRecordedNotServed) {
  clock_.SetUnix(1700000900);
  // The client's id, mode and created are overridden: a new id, mode direct and the server clock's
  // time.
  auto ref = Raw(
      "POST", "/files/ref",
      R"({"id":"chosen","taskId":"t","name":"weights","sha256":"abc","size":7,)"
      R"("src":"gpu1:/data/w","mode":"inline","created":3})");
  ASSERT_EQ(ref.status, 200) << ref.body;
  base::Json j = *base::ParseJson(ref.body);
  EXPECT_NE(j["id"], "chosen");
  EXPECT_EQ(j["mode"], "direct");
  EXPECT_EQ(j["kind"], "input");
  EXPECT_EQ(j["created"], 1700000900);
  EXPECT_EQ(j["src"], "gpu1:/data/w");
  const std::string id = j["id"];
  EXPECT_EQ(base::ParseJson(Raw("GET", "/files/" + id + "/meta").body)
                .value_or(base::Json()),
            j);

  // A direct file has no bytes here, so download is 409 with the store's message naming the id.
  auto got = Raw("GET", "/files/" + id);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, base::Sprintf("file %s is direct, not inline\n", id));

  // With the direct record, task t now has three files; only a has kind output.
  Upload("x", "name=a&task=t&kind=output");
  clock_.Advance(std::chrono::seconds(1));
  Upload("y", "name=b&task=t");
  auto all = base::ParseJson(Raw("GET", "/tasks/t/files").body);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["name"], "weights");
  auto outputs = base::ParseJson(Raw("GET", "/tasks/t/files?kind=output").body);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0]["name"], "a");
}

// Client values are stored text: they never name a path, and a name never
// adds a reply header.
TEST_F(FileRoutesTest, HostileValuesStayText) {
  std::vector<std::string> ids;
  // Percent-encoded path pieces and a CR LF pair in the name, with like values in task, kind and
  // src.
  for (const char* name :
       {"..%2F..%2Fx", "%2Fetc%2Fpasswd", "a%0D%0ASet-Cookie:%20x"}) {
    ids.push_back(Upload("data", std::string("name=") + name +
                                     "&task=..%2F..&kind=%2Ftmp&src=..")["id"]);
  }
  auto ref =
      Raw("POST", "/files/ref",
          R"({"name":"../k","sha256":"../secret.key","size":32,"src":"h:/p"})");
  ASSERT_EQ(ref.status, 200) << ref.body;
  const std::string direct =
      base::ParseJson(ref.body).value_or(base::Json())["id"];

  // Every blob entry still has a digest's shape, and no file named x appeared in the test
  // directory.
  for (const std::string& name : BlobEntries())
    EXPECT_TRUE(store::IsBlobName(name)) << name;
  EXPECT_FALSE(fs::exists(dir_.File("x")));

  // The client-given sha256 of a direct record is never opened as a path: download is 409.
  auto got = Raw("GET", "/files/" + direct);
  EXPECT_EQ(got.status, 409);

  auto crlf = Raw("GET", "/files/" + ids[2]);
  EXPECT_EQ(crlf.status, 200);
  EXPECT_EQ(crlf.body, "data");
  EXPECT_FALSE(crlf.headers.Has("Set-Cookie"));
  // The CR and LF reach the header as two spaces, so no extra header line is sent.
  EXPECT_EQ(crlf.headers.Get("X-File-Name"), "a  Set-Cookie: x");
  // Stored values are the decoded text, kept as given.
  EXPECT_EQ(base::ParseJson(Raw("GET", "/files/" + ids[0] + "/meta").body)
                .value_or(base::Json())["name"],
            "../../x");
}

// A blob that lost bytes on disk must not pass for the whole file: the
// client sees the connection end before the declared length.
TEST_F(FileRoutesTest, TruncatedBlobGivesAShortBody) {
  // The 300 KiB blob is larger than the copy buffer; each blob is cut to half its size on disk
  // after upload.
  for (size_t size : {size_t{10} << 10, size_t{300} << 10}) {
    base::Json put = Upload(RandomContent(size));
    const std::string path = blobs_ + "/" + put["sha256"].get<std::string>();
    fs::resize_file(path, size / 2);

    net::testkit::TestConn conn = Open(
        base::Sprintf("GET /files/%s HTTP/1.1", put["id"].get<std::string>()));
    std::string received;
    bool closed = false;  // by the server, not by our read time-out
    while (true) {
      auto some = conn.ReadSome();
      if (!some) break;
      // An empty read is the server closing; a failed read, such as a time-out, leaves closed
      // false.
      if (some->empty()) {
        closed = true;
        break;
      }
      received += *some;
    }
    EXPECT_TRUE(closed) << size;
    const size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << size;
    EXPECT_THAT(
        received.substr(0, head_end),
        ::testing::HasSubstr("Content-Length: " + std::to_string(size)));
    // Body bytes follow the four-byte blank line: for 10 KiB, 5120 bytes arrive under a
    // Content-Length of 10240.
    EXPECT_EQ(received.size() - head_end - 4, size / 2) << size;
  }
}

// A client that declares more than it sends and goes away leaves nothing
// behind, and the next upload works.
TEST_F(FileRoutesTest, AbandonedUploadLeavesNothing) {
  {
    // Declares 10 MiB, sends 1 MiB and closes, so the body read fails partway through the upload.
    net::testkit::TestConn conn = Open(base::Sprintf(
        "POST /files?name=big HTTP/1.1\r\nContent-Length: %d", 10 << 20));
    ASSERT_TRUE(conn.Send(std::string(1 << 20, 'x')));
    conn.Close();
  }
  // Shutting down waits for the handler of the abandoned request to end.
  http_->Shutdown();
  EXPECT_TRUE(BlobEntries().empty());
  auto files = store_->ListTaskFiles(ctx_, "", "");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());

  // A fresh server on a new port; Raw reads the address from http_, so later calls reach it.
  http_ = std::make_unique<net::Server>(server_->Handler());
  ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
  http_->Start();
  base::Json put = Upload("after");
  EXPECT_EQ(put["sha256"], base::Sha256Hex("after"));
}

// Deleting a project takes the bytes only its files held; bytes another
// project's file shares stay and still download.
TEST_F(FileRoutesTest, DeletingAProjectRemovesTheBytesOnlyItHeld) {
  // The user's tasks go one into project p and one outside any project.
  ASSERT_EQ(Call("POST", "/projects", admin_, R"({"name":"p"})").status, 204);
  const std::string in_p =
      AddTask(user_, R"({"brief":"b","type":"execute","project":"p"})");
  const std::string elsewhere =
      AddTask(user_, R"({"brief":"b","type":"execute"})");
  base::Json alone = Upload("p's alone", "name=a&task=" + in_p);
  // The same bytes under two tasks share one blob, so two entries in all.
  Upload("shared", "name=s&task=" + in_p);
  base::Json shared = Upload("shared", "name=s&task=" + elsewhere);
  ASSERT_EQ(BlobEntries().size(), 2u);

  ASSERT_EQ(Call("POST", "/projects/p/retire", admin_).status, 204);
  ASSERT_EQ(Call("DELETE", "/projects/p", admin_).status, 204);

  EXPECT_THAT(BlobEntries(),
              ::testing::ElementsAre(shared["sha256"].get<std::string>()));
  auto kept = Raw("GET", "/files/" + shared["id"].get<std::string>());
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "shared");
  EXPECT_EQ(Raw("GET", "/files/" + alone["id"].get<std::string>()).status, 404);
}

// A database failure is not reported as a file that is gone.
TEST_F(FileRoutesTest, MetaOfAFailingDatabaseIs500) {
  // A second handle on the same database file drops the files table under the running server.
  auto db = store::OpenDatabase(dir_.File("kelvo.db"));
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Exec("DROP TABLE files"));
  auto meta = Raw("GET", "/files/abc/meta");
  // The lookup fails with an error other than not-found, so 500 with text naming the table.
  EXPECT_EQ(meta.status, 500) << meta.body;
  EXPECT_THAT(meta.body, ::testing::HasSubstr("files"));
}

// Peak resident memory of this process, in bytes.
int64_t PeakRSS() {
  // VmHWM in /proc/self/status is the peak resident set, given in kB.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the whitespace after the 6-character key and stops at " kB"; times 1024 gives
    // bytes.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  // -1 when the line is missing; the test asserts a positive reading first.
  return -1;
}

// An upload far past the server's default body limit streams through with
// memory bounded well below its size.
TEST_F(FileRoutesTest, LargeUploadStreams) {
  // 320 MiB sent in 1 MiB chunks, far past the server's default body limit.
  constexpr int64_t kTotal = int64_t{320} << 20;
  const int64_t before = PeakRSS();
  ASSERT_GT(before, 0);
  net::testkit::TestConn conn = Open(base::Sprintf(
      "POST /files?name=huge HTTP/1.1\r\nContent-Length: %d", kTotal));
  std::string chunk(1 << 20, '\0');
  base::Sha256Stream digest;
  for (int64_t sent = 0; sent < kTotal; sent += chunk.size()) {
    // Every 64th byte is rewritten from the offset, so chunks differ and the digest checks order
    // as well as length.
    for (size_t i = 0; i < chunk.size(); i += 64)
      chunk[i] = static_cast<char>(sent / 4096 + i);
    digest.Update(chunk);
    ASSERT_TRUE(conn.Send(chunk));
  }
  auto reply = conn.ReadResponse();
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto j = base::ParseJson(reply->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["size"], kTotal);
  EXPECT_EQ((*j)["sha256"], digest.FinalHex());
  // Peak memory may grow by less than 64 MiB, a fifth of the upload.
  EXPECT_LT(PeakRSS() - before, int64_t{64} << 20);
}

// Each tenant's uploads land in its own blob directory; another tenant's
// file id is unknown there.
class FileTenancyTest : public testing::ChainTest {};

TEST_F(FileTenancyTest, TenantsKeepTheirOwnFiles) {
  const std::string root = dir_.File("tenants");
  fs::create_directories(root);
  // Tenants are chosen by Host under example.test, each with its own store under root.
  server_->SetTenancy(NewMultiPool(root), NewMultiResolver("example.test"));
  auto as = [&](std::string_view host, std::string_view method,
                std::string_view target, std::string_view body = "") {
    net::HeaderMap h;
    h.Set("Host", host);
    return Do(method, target, "", body, std::move(h));
  };
  auto put = as("acme.example.test", "POST", "/files?name=a", "acme data");
  ASSERT_EQ(put.status(), 200) << put.body();
  const base::Json j = base::ParseJson(put.body()).value_or(base::Json());
  const std::string id = j["id"];
  EXPECT_TRUE(
      fs::exists(root + "/acme/blobs/" + j["sha256"].get<std::string>()));
  EXPECT_EQ(as("acme.example.test", "GET", "/files/" + id).body(), "acme data");
  // The other tenant's store has no such id: download and record are both 404.
  EXPECT_EQ(as("other.example.test", "GET", "/files/" + id).status(), 404);
  EXPECT_EQ(as("other.example.test", "GET", "/files/" + id + "/meta").status(),
            404);
}

}  // namespace
}  // namespace kelvo::api
