// A list and the release it describes go together: a connection's file requests
// are served from the folder of the list it received last, so a client never
// mixes two releases when the release link flips to the next one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::FileRequest;
using test::ListRequest;
using test::TReply;

const std::string kNotFound(kFileNotFoundText);

// `link` made to point at `target` in one step, as `ln -s target tmp && mv -T tmp link` does.
void FlipLink(const std::string& link, const std::string& target) {
  fs::create_directory_symlink(target, link + ".new");
  fs::rename(link + ".new", link);
}

TEST(ListAndRelease, AConnectionIsServedFromTheReleaseOfTheListItReceived) {
  test::TTempFolder tmp;
  tmp.Write("releases/v1/app.txt", "v1 app");
  tmp.Write("releases/v2/app.txt", "v2 app!");
  const std::string release = tmp / "release";
  fs::create_directory_symlink(tmp / "releases/v1", release);
  test::TServedFolder served;
  ASSERT_EQ(served.Start(release).Result, TStartOutcome::TResult::Started);
  const uint16_t port = served.Port();
  test::TTestClient first(port);
  test::TTestClient second(port);
  const TReply v1List = first.Ask(ListRequest());
  EXPECT_THAT(v1List.Body, testing::HasSubstr("app.txt|6|"));
  EXPECT_EQ(second.Ask(ListRequest()), v1List);

  FlipLink(release, tmp / "releases/v2");
  ASSERT_TRUE(served.Module.BuildFileList());
  EXPECT_EQ(first.Ask(FileRequest("app.txt")), (TReply{rspFileData, "v1 app"}));
  const TReply v2List = first.Ask(ListRequest());
  EXPECT_THAT(v2List.Body, testing::HasSubstr("app.txt|7|"));
  EXPECT_EQ(first.Ask(FileRequest("app.txt")), (TReply{rspFileData, "v2 app!"}));
  // A connection that has received no list is served from the current release.
  EXPECT_EQ(test::TTestClient(port).Ask(FileRequest("app.txt")), (TReply{rspFileData, "v2 app!"}));

  fs::remove_all(tmp / "releases/v1");
  EXPECT_EQ(second.Ask(FileRequest("app.txt")), (TReply{rspError, "app.txt" + kNotFound}));
  EXPECT_EQ(second.Ask(ListRequest()), v2List);
  EXPECT_EQ(second.Ask(FileRequest("app.txt")), (TReply{rspFileData, "v2 app!"}));
}

// Edited in place, the folder of a list is the folder of the next list too: the
// bytes its build kept of a small file stand for it only until it changes, even
// to another content of the same size, or goes.
TEST(ListAndRelease, AFolderEditedInPlaceServesItsNewContent) {
  test::TTempFolder tmp;
  tmp.Write("release/app.txt", "old");
  tmp.Write("release/gone.txt", "gone");
  tmp.WaitUntilSettled();  // so that the build keeps their bytes
  test::TServedFolder served;
  ASSERT_EQ(served.Start(tmp / "release").Result, TStartOutcome::TResult::Started);
  test::TTestClient client(served.Port());
  client.Ask(ListRequest());
  EXPECT_EQ(client.Ask(FileRequest("app.txt")), (TReply{rspFileData, "old"}));
  tmp.Write("release/app.txt", "new");
  EXPECT_EQ(client.Ask(FileRequest("app.txt")), (TReply{rspFileData, "new"}));
  tmp.Write("release/app.txt", "new content");
  tmp.Write("release/added.txt", "added");
  fs::remove(tmp / "release/gone.txt");
  EXPECT_EQ(client.Ask(FileRequest("app.txt")), (TReply{rspFileData, "new content"}));
  EXPECT_EQ(client.Ask(FileRequest("added.txt")), (TReply{rspFileData, "added"}));
  EXPECT_EQ(client.Ask(FileRequest("gone.txt")), (TReply{rspError, "gone.txt" + kNotFound}));
}

}  // namespace
}  // namespace zv
