/*
 * Checks how a request target becomes a path and how a RouteTable picks the row that answers.
 * match_path() cuts the path out of the target and returns a view of it, into the target if
 * nothing was decoded and into the caller's scratch string otherwise. dispatch() then compares
 * path and method with the rows in the order they were added and falls through to a bare 404. The
 * fixture's handlers leave their row's name behind, so the tests can tell which one ran.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace talomer::web {
namespace {

using namespace std::string_view_literals;

// The UTF-8 form of U+FFFD, three bytes long, which takes the place of invalid input.
const std::string kReplacement = "\xEF\xBF\xBD";

struct MatchCase {
  std::string_view target;
  // Owns its text because many expected values are put together at run time from kReplacement.
  std::string expected;
  const char* why;
};

TEST(MatchPath, Table) {
  // An empty result means that the target has no usable path. Encoded slash, percent and plus stay
  // as they are, so decoding cannot create a new path segment or a second escape. In "/%%61" the
  // first percent is not followed by two hex digits and is kept, then %61 decodes. Invalid UTF-8
  // is replaced per maximal subpart: E2 82 starts a real character and gives one mark, while ED A0
  // 80 gives three because A0 may not follow ED.
  const MatchCase cases[] = {
      // Path component.
      {"/", "/", "root"},
      {"/?a=1", "/", "query dropped"},
      {"/formular?x=1", "/formular", "query dropped"},
      {"/formular?x=1?y=%61", "/formular", "query starts at the first ?"},
      {"/a?%61", "/a", "a query is never decoded"},
      {"http://example.com", "/", "absolute form, empty path"},
      {"http://example.com/", "/", "absolute form, root"},
      {"http://example.com?a=1", "/", "absolute form, empty path before query"},
      {"http://example.com:8080/formular?x=1", "/formular", "absolute form with port"},
      {"HTTPS://Example.COM/a/b", "/a/b", "scheme of any case"},
      {"svn+ssh://h/x", "/x", "scheme with +"},
      {"http://user@h/x", "/x", "authority with user info"},
      {"http://h/%61", "/a", "absolute form path is decoded"},
      {"example.com:443", "", "authority form"},
      {"1http://h/", "", "a scheme begins with a letter"},
      {"ht tp://h/", "", "a scheme has no space"},
      {"http:/h/x", "", "scheme without authority"},
      {"", "", "empty target"},
      {"formular", "", "no leading slash"},
      {"*", "*", "asterisk form"},
      // Nothing but decoding changes the path.
      {"//formular", "//formular", "repeated slashes kept"},
      {"/formular/", "/formular/", "trailing slash kept"},
      {"/Formular", "/Formular", "letter case kept"},
      {"/./formular/../x", "/./formular/../x", "dot segments kept"},
      // Percent-decoding.
      {"/formul%61r", "/formular", "%61 is a"},
      {"/%46ormular", "/Formular", "upper-case hex"},
      {"/f%6frmular", "/formular", "lower-case hex"},
      {"/%61%62%63", "/abc", "adjacent sequences"},
      {"/formular%2F", "/formular%2F", "slash stays encoded"},
      {"/formular%2f", "/formular%2f", "slash stays encoded, case kept"},
      {"/a%25b", "/a%25b", "percent stays encoded"},
      {"/a%2Bb%2bc", "/a%2Bb%2bc", "plus stays encoded, case kept"},
      {"/a%252F", "/a%252F", "no double decoding"},
      {"/%61%2F%62", "/a%2Fb", "kept sequence between decoded ones"},
      {"/%4", "/%4", "one digit"},
      {"/%", "/%", "percent at the end"},
      {"/%zz", "/%zz", "not hex"},
      {"/%4g%61", "/%4ga", "second digit not hex"},
      {"/%%61", "/%a", "percent before a sequence"},
      {"/a%20b", "/a b", "space"},
      {std::string_view("/%00", 4), std::string("/\0", 2), "NUL decodes"},
      // UTF-8 after decoding.
      {"/%C3%B1", "/\xC3\xB1", "valid two-byte character"},
      {"/%F0%9F%9A%80", "/\xF0\x9F\x9A\x80", "valid four-byte character"},
      {"/%FF", "/" + kReplacement, "invalid byte"},
      {"/%C3", "/" + kReplacement, "truncated sequence at the end"},
      {"/%C3x", "/" + kReplacement + "x", "truncated sequence before ASCII"},
      {"/%E2%82", "/" + kReplacement, "maximal subpart gives one replacement"},
      {"/%C0%AF", "/" + kReplacement + kReplacement, "overlong form"},
      {"/%ED%A0%80", "/" + kReplacement + kReplacement + kReplacement, "surrogate"},
      {"/\xFF%61", "/" + kReplacement + "a", "raw invalid byte checked once anything decodes"},
      {"/\xFF", "/\xFF", "nothing decoded: used as received"},
      {"/\xFF%2F", "/\xFF%2F", "kept sequences do not count as decoded"},
  };
  // Shared by the whole list, so text left by one target must not leak into the next result. Each
  // view is compared before the following call can overwrite it.
  std::string scratch;
  for (const MatchCase& c : cases) {
    EXPECT_EQ(match_path(c.target, scratch), c.expected)
        << "target \"" << c.target << "\": " << c.why;
  }
}

// Tells by address whether part lies within whole; equal text stored elsewhere does not count.
bool points_into(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(MatchPath, ViewsTheTargetWhenNothingIsDecoded) {
  std::string scratch;
  // One target for each reason to leave the bytes alone: a query cut off, a scheme and host cut
  // off, and an escape that is kept encoded.
  for (std::string_view target : {"/formular?x=1"sv, "http://h/formular"sv, "/a%2Fb"sv}) {
    const std::string_view path = match_path(target, scratch);
    EXPECT_TRUE(points_into(path, target)) << target;
  }
  // A string that was never written to still has the capacity of a new one, whatever that is for
  // the library in use.
  EXPECT_EQ(scratch.capacity(), std::string().capacity()) << "scratch untouched";
}

TEST(MatchPath, DecodesIntoReusedScratch) {
  std::string scratch;
  const std::string_view first = match_path("/formul%61r", scratch);
  EXPECT_TRUE(points_into(first, scratch));
  // Taken after the first decode, when the storage is already big enough. Both the address and the
  // capacity must stay the same, which rules out a fresh allocation for each request.
  const char* data = scratch.data();
  const std::size_t capacity = scratch.capacity();
  // A later decode of no longer a target reuses the same storage.
  EXPECT_EQ(match_path("/%FFx", scratch), "/" + kReplacement + "x");
  // The UTF-8 repair in the call before must leave nothing behind: its result had 5 bytes, this
  // one has 9.
  EXPECT_EQ(match_path("/formul%61r", scratch), "/formular");
  EXPECT_EQ(scratch.data(), data);
  EXPECT_EQ(scratch.capacity(), capacity);
}

TEST(MatchPath, LongInvalidRunReplacedWhole) {
  // Every byte invalid: the widest growth replacement can cause.
  std::string target = "/";
  std::string expected = "/";
  // Each %FF decodes to one byte and is replaced by three. The 601-byte target shrinks to 201
  // bytes and grows back to 601, so the repair needs far more room than the decoded text took.
  for (int i = 0; i < 200; ++i) {
    target += "%FF";
    expected += kReplacement;
  }
  std::string scratch;
  EXPECT_EQ(match_path(target, scratch), expected);
}

// A table whose handlers record which row answered.
class DispatchTest : public ::testing::Test {
 protected:
  void add(std::string_view path, std::string_view name, std::string_view method) {
    // The handler owns a copy of the name because the view passed in need not live as long as the
    // table. It also captures the fixture, whose answered_by_ it sets. Status, header and body are
    // set so that a test can see the handler's answer arrive unchanged.
    table_.add_row(path, name, method,
                   [this, name = std::string(name)](const http::Request&, http::Response& r) {
                     answered_by_ = name;
                     r.set_status(200);
                     r.insert_header("x-row", "yes");
                     r.set_body("row body");
                   });
  }

  // Dispatches as the connection layer does: onto a freshly reset response.
  std::string dispatch(std::string_view method, std::string_view target) {
    // Cleared first, so an empty result means that no handler ran and not that an earlier name was
    // left over.
    answered_by_.clear();
    http::Request request;
    request.method = method;
    request.target = target;
    response_.reset();
    table_.dispatch(request, response_);
    return answered_by_;
  }

  RouteTable table_;
  http::Response response_;
  std::string answered_by_;
};

TEST_F(DispatchTest, AddRowGivesPathALeadingSlash) {
  add("x", "no-slash", "GET");
  add("/y", "slash", "GET");
  // An empty path becomes "/", the root, as the dispatch at the end of the test confirms.
  add("", "empty", "GET");
  ASSERT_EQ(table_.rows().size(), 3u);
  EXPECT_EQ(table_.rows()[0].path, "/x");
  EXPECT_EQ(table_.rows()[1].path, "/y");
  EXPECT_EQ(table_.rows()[2].path, "/");
  EXPECT_EQ(table_.rows()[0].name, "no-slash");
  EXPECT_EQ(table_.rows()[0].method, "GET");
  EXPECT_EQ(dispatch("GET", "/x"), "no-slash");
  EXPECT_EQ(dispatch("GET", "/"), "empty");
}

TEST_F(DispatchTest, FirstRowAcceptingPathAndMethodAnswers) {
  add("/x", "get-x", "GET");
  add("/x", "post-x", "POST");
  add("/x", "post-x-again", "POST");
  add("/y", "get-y", "GET");
  // A row's path is stored as written and not decoded. It can still be reached because
  // match_path() keeps %2F encoded in the target too.
  add("/x%2F", "encoded", "GET");
  struct Case {
    std::string_view method, target, row;
  };
  // The row "post-x-again" is never expected, since the earlier row with the same path and method
  // always wins. "GE" and "GETX" show that methods are compared whole and not by prefix, and the
  // targets "x" and "" that no slash is supplied for a request as it is for a row.
  const Case cases[] = {
      {"GET", "/x", "get-x"},
      {"POST", "/x", "post-x"},  // passes over the GET row with the same path
      {"GET", "/y?q=1", "get-y"},
      {"GET", "/%79", "get-y"},
      {"GET", "/x%2F", "encoded"},
      {"GET", "/x%2f", ""},  // compared byte for byte
      {"PUT", "/x", ""},
      {"get", "/x", ""},
      {"HEAD", "/x", ""},
      {"GE", "/x", ""},
      {"GETX", "/x", ""},
      {"POST", "/y", ""},
      {"GET", "/x/", ""},
      {"GET", "/X", ""},
      {"GET", "//x", ""},
      {"GET", "/x/y", ""},
      {"GET", "/", ""},
      {"GET", "x", ""},
      {"GET", "", ""},
      {"OPTIONS", "*", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.method, c.target), c.row) << c.method << " " << c.target;
    if (c.row.empty()) {
      EXPECT_EQ(response_.status(), 404) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(response_.status(), 200);
      EXPECT_EQ(response_.body(), "row body");
    }
  }
}

TEST_F(DispatchTest, FallThroughIsA404WithoutFieldsOrBody) {
  add("/x", "get-x", "GET");
  http::Request request;
  request.method = "GET";
  request.target = "/nothing";
  // Even a response left dirty by earlier use comes out clean.
  response_.reset();
  // The header and the buffered body are put in after the reset, so the fall-through itself has to
  // remove them.
  response_.insert_header("x-stale", "1");
  response_.body_buffer() = "stale";
  response_.use_buffer_body();
  table_.dispatch(request, response_);
  EXPECT_EQ(response_.status(), 404);
  EXPECT_TRUE(response_.headers().empty());
  EXPECT_EQ(response_.body().size(), 0u);
  // Nothing stale reaches the wire: an empty body framed with length 0.
  std::string wire;
  // The date is passed in as fixed text, which makes the whole output comparable byte for byte.
  // For HTTP/1.1 with KeepAlive no connection field is expected.
  http::write_response(wire, response_,
                       {http::Version::Http11, http::Disposition::KeepAlive, false,
                        "Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(wire,
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

// Even "/" has no built-in answer, and a table without rows is valid to dispatch on.
TEST_F(DispatchTest, EmptyTableAnswersEverythingWithTheFallThrough) {
  EXPECT_EQ(dispatch("GET", "/"), "");
  EXPECT_EQ(response_.status(), 404);
  EXPECT_TRUE(response_.headers().empty());
  EXPECT_TRUE(response_.body().empty());
}

}  // namespace
}  // namespace talomer::web
