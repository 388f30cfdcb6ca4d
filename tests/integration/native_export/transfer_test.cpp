// Clipboard copy, drag-out and DAW insert through the dispatcher, over fake platform layers.
#include "native_export/transfer.hpp"

#include <gmock/gmock.h>

#include "fixture.hpp"

namespace velmo::native_export {
namespace {

using nlohmann::json;
using platform::x11::FakeWindowSystem;
using platform::x11::WindowInfo;
using ::testing::HasSubstr;

// Runs the copy, drag and insert commands against fakes, then checks the answer, what the fakes
// noted and the failure log. A test fills windows_ as a template; the factory copies it into last_
// whenever a window system is asked for, so activations and sent keys are read from last_, not
// from windows_. The platform is managed before start(), and it points at members of the fixture.
// The payload encoders and the DAW table are tested directly, without the fixture.
class Transfer : public testing::DispatcherFixture {
  protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        auto p = std::make_shared<TransferPlatform>();
        p->clipboard = &clipboard_;
        p->drag = &drag_;
        p->windows = [this] {
            last_ = std::make_shared<FakeWindowSystem>(windows_);
            return last_;
        };
        p->activation_pause = std::chrono::milliseconds(1);
        app_->state().manage(p);
        start();
    }
    // A visible window of `pid`.
    static FakeWindowSystem::Window window(platform::x11::WindowId id, int pid, std::uint64_t w = 100,
                                           std::uint64_t h = 100, bool titled = true) {
        FakeWindowSystem::Window win;
        // Tests that need a hidden window, a tool window or an owned dialog change the returned
        // copy.
        win.info = WindowInfo{id, true, pid, false, titled, false, w, h};
        return win;
    }
    // Runs insert_to_daw; the last window system it used stays readable in last_.
    platform::host::FakeAnswer insert() {
        auto a = host_.invoke("insert_to_daw");
        return a;
    }

    platform::clipboard::FakeClipboard clipboard_;
    platform::drag::FakeDragSource drag_;
    FakeWindowSystem windows_;
    // Null until the factory first runs, and replaced on each later run, so check one insert
    // before starting the next.
    std::shared_ptr<FakeWindowSystem> last_;
};

TEST_F(Transfer, ClipboardCopyKeepsTheListAndRecordsFailures) {
    // The second path does not exist and is still accepted: unlike drag_files, copying does not
    // check the disk.
    const json paths = {"/tmp/b.wav", "/nowhere/a b.wav"};
    auto ok = host_.invoke("copy_files_to_clipboard", {{"paths", paths}});
    ASSERT_TRUE(ok.ok()) << ok.describe();
    EXPECT_TRUE(ok.json().is_null());
    ASSERT_EQ(clipboard_.sets.size(), 1u);
    EXPECT_EQ(clipboard_.sets[0], (std::vector<std::string>{"/tmp/b.wav", "/nowhere/a b.wav"}));
    EXPECT_TRUE(failures().empty());

    auto empty = host_.invoke("copy_files_to_clipboard", {{"paths", json::array()}});
    ASSERT_TRUE(empty.rejected());
    EXPECT_EQ(empty.error(), "No files provided");
    clipboard_.fail_with = "the clipboard did not take the file list";
    auto failed = host_.invoke("copy_files_to_clipboard", {{"paths", paths}});
    ASSERT_TRUE(failed.rejected());
    // Only a part is compared, so the command may put its own words around the clipboard's
    // message.
    EXPECT_THAT(failed.error().get<std::string>(), HasSubstr("the clipboard did not take the file list"));
    const auto recs = failures();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["fields"]["command"], "copy_files_to_clipboard");
    EXPECT_EQ(recs[0]["fields"]["error_msg"], "No files provided");
    EXPECT_EQ(clipboard_.sets.size(), 1u);  // the empty list never reached the clipboard
}

TEST(ClipboardPayloads, UriListAndCopiedFiles) {
    // Each byte is escaped on its own: é is two bytes in UTF-8 and becomes %C3%A9. A bare # would
    // start a URI fragment, so it becomes %23, while slashes stay. Every entry ends in CRLF, the
    // last one too.
    EXPECT_EQ(platform::clipboard::uri_list({"/a b/é.wav", "/x#1.wav"}),
              "file:///a%20b/%C3%A9.wav\r\nfile:///x%231.wav\r\n");
    // Here the operation comes first, lines are split by a plain LF, and nothing follows the last
    // entry.
    EXPECT_EQ(platform::clipboard::gnome_copied_files({"/a.wav", "/b.wav"}),
              "copy\nfile:///a.wav\nfile:///b.wav");
}

TEST_F(Transfer, DragOutChecksPathsAndFailsAFailedDrag) {
    const auto file = dir_ / "f.wav";
    std::ofstream(file) << "x";
    const std::string missing = (dir_ / "gone.wav").string();
    // The first path exists and the other two do not. The error names the first missing one in
    // list order, and no drag starts for the good path either.
    auto refused = host_.invoke("drag_files", {{"paths", {file.string(), missing, "/also/gone"}}});
    ASSERT_TRUE(refused.rejected());
    EXPECT_EQ(refused.error(), "File not found: " + missing);
    EXPECT_TRUE(drag_.drags.empty());

    // A folder is offered like a file; an empty list drags too.
    for (const json& paths : {json{file.string(), dir_.path().string()}, json::array()}) {
        auto ok = host_.invoke("drag_files", {{"paths", paths}});
        ASSERT_TRUE(ok.ok()) << ok.describe();
    }
    // A cancelled drag is a normal end, so the command still answers ok.
    drag_.outcome = {platform::drag::DragEnd::cancelled, false};
    EXPECT_TRUE(host_.invoke("drag_files", {{"paths", {file.string()}}}).ok());
    // Any other end of the drag is a failure the page can fall back from.
    drag_.fail_with = "the pointer grab was taken away";
    auto failed = host_.invoke("drag_files", {{"paths", {file.string()}}});
    ASSERT_TRUE(failed.rejected()) << failed.describe();
    EXPECT_EQ(failed.error(), "drag-out failed: the pointer grab was taken away");
    // Two drags from the loop, the cancelled one and the failed one; the refused call never got as
    // far as the drag source.
    EXPECT_EQ(drag_.drags.size(), 4u);
    EXPECT_TRUE(failures().empty());  // drag failures are not recorded
}

TEST(DawTable, ExecutableNamesMatchByKeyInRowOrder) {
    // A null name means no DAW may be found. Case does not matter (Reaper.exe), and a key may be
    // just the start of a longer name: reasonable-tool counts as Reason.
    const std::pair<const char*, const char*> cases[] = {
        {"C:/Program Files/REAPER/Reaper.exe", "Reaper"},
        {"/opt/x/FL64.exe", "FL Studio"},
        {"/opt/PreSonus/Studio One.exe", "Studio One"},
        {"/usr/bin/reasonable-tool", "Reason"},
        {"/opt/reaper/cubase-bridge", "Cubase"},  // only the file name counts
        {"/opt/bitwig-studio/bitwig-studio", "Bitwig Studio"},
        {"C:\\Program Files\\Steinberg\\Cubase 12\\Cubase12.exe", "Cubase"},  // a Windows path, as under Wine
        {"C:\\Program Files\\REAPER\\uninstall.exe", nullptr},                // its last component only
        {"/usr/bin/firefox", nullptr},
    };
    for (const auto& [path, name] : cases) {
        const auto got = daw_for_executable(path);
        if (name)
            EXPECT_EQ(got, std::optional<std::string>(name)) << path;
        else
            EXPECT_FALSE(got) << path;
    }
    // Pins the number of rows, so adding or removing a DAW means changing this figure too.
    EXPECT_EQ(daw_table().size(), 21u);
}

TEST_F(Transfer, InsertChoosesTheFirstDawAndItsBestWindow) {
    windows_.images = {{10, "/usr/bin/firefox"}, {20, "/opt/cubase/Cubase12"}, {30, "/opt/REAPER/reaper"}};
    auto dialog = window(4, 20, 50, 50);
    // The dialog comes first among Cubase's windows but belongs to window 3, so choosing it has to
    // lead to its owner.
    dialog.root_owner = 3;
    auto tiny_untitled = window(5, 20, 10, 10, false);
    windows_.windows = {window(1, 10, 2000, 2000),
                        dialog,
                        window(2, 30, 3000, 3000),
                        window(3, 20, 800, 600),
                        window(6, 20, 400, 300),
                        tiny_untitled,
                        window(7, 10)};
    auto a = insert();
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Cubase");  // first in the enumeration, though Reaper's window is larger
    ASSERT_EQ(last_->activated.size(), 1u);
    // Of process 20's windows, 3 covers 800 x 600 = 480000 pixels and 6 only 400 x 300 = 120000,
    // while 5 is tiny and has no title.
    EXPECT_EQ(last_->activated[0], 3u);  // the dialog's owner: titled and the largest
    EXPECT_EQ(last_->keys_sent, 1);
    // Seven windows belong to three processes, 10, 20 and 30; window 7 repeats process 10 and must
    // not cause a fourth query.
    EXPECT_EQ(last_->image_queries, 3);  // once per process
    EXPECT_TRUE(failures().empty());
}

// A Windows DAW under Wine: the executable is the loader; its own name or first argument tells it.
TEST_F(Transfer, InsertFindsADawRunThroughALoaderByItsNameOrFirstArgument) {
    windows_.images = {{20, "/usr/lib/wine/wine64-preloader"},
                       {30, "/usr/lib/wine/wine64-preloader"},
                       {40, "/usr/lib/wine/wine64-preloader"}};
    // A process has up to two entries, its own name and then its first argument. Process 20
    // matches by neither, 30 only by the file name in its argument, and 40 by its own name.
    windows_.names = {{20, "winedevice.exe"},
                      {20, "C:\\windows\\system32\\winedevice.exe"},
                      {30, "explorer.exe"},
                      {30, "C:\\Program Files\\REAPER (x64)\\reaper.exe"},
                      {40, "Cubase12.exe"}};
    windows_.windows = {window(1, 20), window(2, 30), window(3, 40)};
    auto a = insert();
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Reaper");
    EXPECT_EQ(last_->activated, std::vector<platform::x11::WindowId>{2});
    // Process 30 keeps its image and names but has no window now, so the search passes on to
    // process 40.
    windows_.windows = {window(1, 20), window(3, 40)};
    auto b = insert();
    ASSERT_TRUE(b.ok()) << b.describe();
    EXPECT_EQ(b.json(), "Cubase");
}

TEST_F(Transfer, InsertUsesAToolWindowOnlyProcess) {
    windows_.images = {{20, "/opt/bin/pyramix"}};
    auto tool = window(8, 20);
    // This is the process's only window; a tool window is taken when there is no ordinary one,
    // instead of answering NO_DAW.
    tool.info.tool_window = true;
    windows_.windows = {tool};
    auto a = insert();
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Pyramix");
    EXPECT_EQ(last_->activated, std::vector<platform::x11::WindowId>{8});
}

TEST_F(Transfer, InsertSendsNoKeysWhenTheDawDidNotComeToTheFront) {
    windows_.images = {{20, "/opt/REAPER/reaper"}};
    windows_.windows = {window(3, 20)};
    windows_.activation_works = false;
    // No listed window has this id. Keys sent now would go to whichever program holds the focus,
    // so the insert must fail before the paste.
    windows_.foreground = 99;  // some other program keeps the focus
    auto a = insert();
    ASSERT_TRUE(a.rejected());
    EXPECT_EQ(a.error(), "could not bring Reaper to the front; the paste was not sent");
    EXPECT_EQ(last_->keys_sent, 0);
    const auto recs = failures();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["command"], "insert_to_daw");
}

TEST_F(Transfer, InsertWithoutADawAnswersNoDaw) {
    windows_.images = {{10, "/usr/bin/firefox"}};
    // Process 20 would match as Reaper, but its only window is hidden, so it does not count as a
    // DAW to insert into.
    auto hidden = window(2, 20);
    hidden.info.visible = false;
    windows_.images.push_back({20, "/opt/REAPER/reaper"});
    windows_.windows = {window(1, 10), hidden};
    auto a = insert();
    ASSERT_TRUE(a.rejected());
    // The answer is this bare code with no text around it, and the failure record below carries
    // the same string.
    EXPECT_EQ(a.error(), "NO_DAW");
    const auto recs = failures();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["command"], "insert_to_daw");
    EXPECT_EQ(recs[0]["fields"]["error_msg"], "NO_DAW");
}

}  // namespace
}  // namespace velmo::native_export
