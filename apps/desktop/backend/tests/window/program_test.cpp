// The built program in a fresh HOME: set-up, the desktop's scheme handler,
// a second launch, deep links, the watcher and a screenshot.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "kavren/db.hpp"
#include "kavren/settings.hpp"
#include "sqlite/native.hpp"
#include "support/fake_ingest.hpp"
#include "support_testing/damage.hpp"
#include "support_testing/temp_dir.hpp"

#include "x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stream insertion, which takes a failed read (a process ending as its
// /proc files are read) as the end; a buffer iterator would throw.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/installs", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      installs_.push_back(req.body);
      authorized_ |= req.has_header("Authorization");
      res.status = 500;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    const auto home = home_.path();
    env_ = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
            "MEKLO_LOG=debug", "MEKLO_API_BASE=http://127.0.0.1:" + std::to_string(port_),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"};
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH", "XAUTHORITY"}) {
      if (const char* v = std::getenv(name)) env_.push_back(std::string(name) + "=" + v);
    }
  }
  void TearDown() override {
    if (first_ > 0) {
      ::kill(first_, SIGKILL);
      ::waitpid(first_, nullptr, 0);
    }
    // The agent the set-up started lives on, detached; only ours has this HOME.
    for (pid_t agent : agents()) ::kill(agent, SIGKILL);
    server_.stop();
    thread_.join();
  }

  pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const char* exe = MEKLO_EXE) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(exe)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execvpe(exe, argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  int run(const std::vector<std::string>& args, const fs::path& out, const char* exe = MEKLO_EXE) {
    int status = 0;
    ::waitpid(spawn(args, out, exe), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sync agents started with this test's HOME.
  std::vector<pid_t> agents() const {
    std::vector<pid_t> found;
    const std::string home = "HOME=" + home_.path().string();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string args = read_text(entry.path() / "cmdline"), env = read_text(entry.path() / "environ");
      std::ranges::replace(args, '\0', '\n');
      std::ranges::replace(env, '\0', '\n');
      if (("\n" + args).find("\n--sync-agent\n") == std::string::npos) continue;
      if (("\n" + env).find("\n" + home + "\n") == std::string::npos) continue;
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
  }
  std::string log() const { return read_text(home_.path() / "data/meklo/log/meklo.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  support_testing::TempDir home_;
  std::vector<std::string> env_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> installs_;
  bool authorized_ = false;
  pid_t first_ = -1;
};

TEST_F(Program, StartsInAFreshHomeAndServesASecondLaunch) {
  // A manifest an older build left for a browser.
  const auto manifest = home_.path() / ".config/chromium/NativeMessagingHosts/com.mirrowell.meklo.host.json";
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << "{}";
  const auto out = home_.path() / "first.out";
  first_ = spawn({}, out);
  ASSERT_TRUE(wait_for([&] { return logged("setup complete"); })) << read_text(out) << log();

  // Set-up, in its order.
  const std::string text = log();
  const auto dictionary = text.find("dictionary not provisioned; starting sync");
  ASSERT_NE(dictionary, std::string::npos);
  EXPECT_LT(dictionary, text.find("setup complete"));
  EXPECT_NE(text.find("data dir " + (home_.path() / "data/meklo").string()), std::string::npos);
  EXPECT_EQ(fs::status(home_.path() / "data/meklo").permissions() & fs::perms::all, fs::perms::owner_all);

  // The agent's desktop integration: the stale manifest gone, the login
  // item written, an agent running (one of another test may serve).
  EXPECT_NE(text.find("removed stale host manifest " + manifest.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_NE(text.find("sync agent login item registered (com.mirrowell.meklo.sync)"), std::string::npos);
  EXPECT_NE(read_text(home_.path() / ".config/autostart/com.mirrowell.meklo.sync.desktop").find("--sync-agent"),
            std::string::npos);
  EXPECT_EQ(text.find("sync agent ensure:"), std::string::npos);
  if (text.find("sync agent was not running; spawned it") != std::string::npos) {
    EXPECT_TRUE(wait_for([&] { return !agents().empty(); }, std::chrono::seconds(10)));
  }
  // The provisioning run went to the server, which has no dictionary.
  EXPECT_TRUE(wait_for([&] { return logged("dictionary not installed; trying again in 60s"); })) << log();

  auto store = kavren::db::init_device(home_.path() / "data/meklo", 1);
  ASSERT_TRUE(store) << store.error().full();
  auto stamp = kavren::settings::get(*store, "gui_launched_at");
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_TRUE(std::regex_match(**stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << **stamp;
  const std::string id = kavren::settings::get(*store, "install_id").value().value_or("");
  ASSERT_TRUE(wait_for([&] { return logged("install registration: "); }));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(installs_.size(), 1u);
    EXPECT_EQ(installs_[0], R"({"install":{"id":")" + id + R"(","os":"linux","platform":"desktop","version":"0.2.9"}})");
    EXPECT_FALSE(authorized_);
  }

  // The desktop starts this program for the scheme.
  const auto mime = home_.path() / "mime.out";
  EXPECT_EQ(run({"mime", "x-scheme-handler/meklo"}, mime, "gio"), 0);
  EXPECT_NE(read_text(mime).find("com.mirrowell.meklo.links.desktop"), std::string::npos) << read_text(mime);
  const std::string entry = read_text(home_.path() / "data/applications/com.mirrowell.meklo.links.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/meklo;"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=com.mirrowell.meklo\n"), std::string::npos) << entry;
  EXPECT_FALSE(fs::exists(home_.path() / "data/applications/com.mirrowell.meklo.desktop"))
      << "the program's own id is left to its packaged entry";
  EXPECT_NE(read_text(home_.path() / "data/icons/hicolor/scalable/apps/com.mirrowell.meklo.svg").find("<svg"),
            std::string::npos);

  // A second launch hands over and ends; its URL goes to the first as a route.
  const auto second = home_.path() / "second.out";
  EXPECT_EQ(run({"--flag", "meklo://some/route?secret=1"}, second), 0) << read_text(second);
  const std::string line = std::string("a new app instance was opened with [\"") + MEKLO_EXE + "\", \"--flag\"]\n";
  ASSERT_TRUE(wait_for([&] { return read_text(out).find(line) != std::string::npos; })) << read_text(out);
  EXPECT_TRUE(logged("deep link received: some"));
  EXPECT_EQ(run({"meklo://auth?code=c0de&state=s"}, second), 0);
  ASSERT_TRUE(wait_for([&] { return logged("deep link received: auth"); }));
  // The sign-in completion takes it, and drops it: no sign-in is pending.
  EXPECT_TRUE(wait_for([&] { return logged("auth callback without a matching pending login; dropping"); }));
  EXPECT_EQ(log().find("c0de"), std::string::npos);
  EXPECT_EQ(read_text(out).find("c0de"), std::string::npos);

  // Each new value another process writes is one "db_changed".
  // (The agent set-up started may stamp values of its own meanwhile.)
  const std::string first = R"(db_changed (agent synced at Some("2025-03-01T08:15:30+00:00")))";
  const std::string later = R"(db_changed (agent synced at Some("2025-03-01T09:15:30+00:00")))";
  ASSERT_TRUE(kavren::settings::set(*store, "agent_synced_at", "2025-03-01T08:15:30+00:00"));
  ASSERT_TRUE(wait_for([&] { return logged(first); }));
  ASSERT_TRUE(kavren::settings::set(*store, "agent_synced_at", "2025-03-01T09:15:30+00:00"));
  ASSERT_TRUE(wait_for([&] { return logged(later); }));
  EXPECT_EQ(count(log(), first), 1u);
  EXPECT_EQ(count(log(), later), 1u);

  // A picture of the whole screen with the window on it.
  fs::create_directories(MEKLO_ARTIFACTS);
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/program.png"}, home_.path() / "import.out", "import"), 0)
      << read_text(home_.path() / "import.out");
  EXPECT_EQ(::waitpid(first_, nullptr, WNOHANG), 0) << "the first instance ended";
}

// The window's icon as a desktop reads it: the image of the given size among
// those of _NET_WM_ICON, ARGB; empty when there is none.
std::vector<uint32_t> icon_image(const std::vector<uint32_t>& icon, uint32_t size) {
  for (std::size_t at = 0; at + 2 <= icon.size();) {
    const std::size_t pixels = std::size_t{icon[at]} * icon[at + 1];
    if (at + 2 + pixels > icon.size()) break;
    if (icon[at] == size && icon[at + 1] == size) {
      return {icon.begin() + static_cast<std::ptrdiff_t>(at + 2),
              icon.begin() + static_cast<std::ptrdiff_t>(at + 2 + pixels)};
    }
    at += 2 + pixels;
  }
  return {};
}

// A pixbuf's pixels as _NET_WM_ICON holds them (ARGB, not premultiplied).
std::vector<uint32_t> argb(GdkPixbuf* image) {
  std::vector<uint32_t> out;
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  const guchar* bytes = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = bytes + y * stride + x * channels;
      const uint32_t alpha = channels == 4 ? p[3] : 0xff;
      out.push_back(alpha << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
  }
  return out;
}

// The first start in a new home shows the program's icon: the window carries
// the one the executable embeds, so no theme needs to have it yet, and the
// theme's copy is written before the window is made.
TEST_F(Program, TheFirstStartsWindowHasItsIcon) {
  const auto themed = home_.path() / "data/icons/hicolor/scalable/apps/com.mirrowell.meklo.svg";
  ASSERT_FALSE(fs::exists(themed));
  first_ = spawn({}, home_.path() / "first.out");
  ASSERT_TRUE(wait_for([&] { return window_testing::shown_windows_of(first_) == 1; })) << log();
  EXPECT_TRUE(fs::exists(themed));
  ASSERT_TRUE(wait_for([&] { return logged("setup complete"); })) << log();
  const auto icon = window_testing::icon_of(first_);
  ASSERT_FALSE(icon.empty()) << "the window has no _NET_WM_ICON";

  GError* error = nullptr;
  GdkPixbuf* embedded = gdk_pixbuf_new_from_file(MEKLO_WINDOW_ICON, &error);
  ASSERT_NE(embedded, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(embedded), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(embedded), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(embedded));
  const auto expected = argb(embedded);
  g_object_unref(embedded);
  const auto shown = icon_image(icon, 32);
  ASSERT_EQ(shown.size(), 32u * 32u) << "no 32 by 32 image among " << icon.size() << " values";
  EXPECT_EQ(shown, expected);

  // The icon as the window carries it, for the artifacts.
  std::vector<guchar> rgba;
  for (uint32_t pixel : shown) {
    rgba.insert(rgba.end(), {static_cast<guchar>(pixel >> 16), static_cast<guchar>(pixel >> 8),
                             static_cast<guchar>(pixel), static_cast<guchar>(pixel >> 24)});
  }
  GdkPixbuf* read =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  GdkPixbuf* large = gdk_pixbuf_scale_simple(read, 128, 128, GDK_INTERP_NEAREST);
  fs::create_directories(MEKLO_ARTIFACTS);
  EXPECT_TRUE(gdk_pixbuf_save(large, MEKLO_ARTIFACTS "/first-start-window-icon.png", "png", nullptr, nullptr));
  g_object_unref(large);
  g_object_unref(read);
}

// The window's open failure is one line that says where the store is and why
// it does not open, as the headless modes' line does; the crash report gets
// it with its chain of causes. The user sees it in a dialog, with the file
// and what to do, and the program ends once the dialog is closed.
TEST_F(Program, AStoreThatCannotOpenSaysWhereAndWhy) {
  meklo_test::FakeIngest ingest;
  env_.push_back("MEKLO_CRASH_REPORT_DSN=" + ingest.dsn());
  const auto data = home_.path() / "data/meklo";
  fs::create_directories(data);
  std::ofstream(data / "user.db") << std::string(8192, 'x');
  const auto out = home_.path() / "broken.out";
  const pid_t program = spawn({}, out);
  ASSERT_TRUE(wait_for([&] { return read_text(out).find("Failed to setup app") != std::string::npos; }))
      << read_text(out);
  ASSERT_TRUE(wait_for([&] { return window_testing::shown_windows_of(program) == 1; })) << "the dialog shows";
  // Drawn once shown; the picture is the dialog on an empty screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::create_directories(MEKLO_ARTIFACTS);
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/setup-failure-dialog.png"}, home_.path() / "import.out",
                "import"),
            0)
      << read_text(home_.path() / "import.out");
  EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program waits for the dialog";
  EXPECT_EQ(window_testing::close_windows_of(program), 1u);
  int status = 0;
  ::waitpid(program, &status, 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 1);
  EXPECT_NE(read_text(out).find("Failed to setup app: error encountered during setup hook: cannot open the store at " +
                                data.string() + ": file is not a database\n"),
            std::string::npos)
      << read_text(out);
  ASSERT_TRUE(ingest.wait_for(1, std::chrono::seconds(5)));
  const auto body = ingest.requests()[0].body;
  const std::vector<std::string> chain = {"Failed to setup app: error encountered during setup hook",
                                         "cannot open the store at " + data.string() + ": file is not a database",
                                         "file is not a database"};
  for (const auto& value : chain) {
    EXPECT_NE(body.find("\"value\":\"" + value + "\""), std::string::npos) << value << "\n" << body;
  }
}

// A click at (x, y) of the window of `pid`, as a user makes it.
int click_in_window_of(pid_t pid, int x, int y, const fs::path& out) {
  const auto xdotool = [&](const std::vector<std::string>& args) {
    int status = 0;
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>("xdotool")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("xdotool", argv.data());
      ::_exit(127);
    }
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  if (const int found = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}); found != 0) return found;
  const std::string text = read_text(out);
  const std::string window = text.substr(0, text.find('\n'));
  return xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

std::vector<fs::path> set_aside_folders(const fs::path& data) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.is_directory() && e.path().filename().string().starts_with("damaged-")) found.push_back(e.path());
  }
  return found;
}

// The notes of the store's cards, read from a copy of the file and of those
// of `beside` ("-wal") that lie there, so that the kept files stay as they
// are; "unreadable: …" when it does not read.
std::string notes_of(const fs::path& user_db, const std::vector<std::string>& beside = {}) {
  support_testing::TempDir copy;
  const fs::path read = copy.path() / "user.db";
  std::error_code ec;
  fs::copy_file(user_db, read, ec);
  for (const auto& suffix : beside) fs::copy_file(user_db.string() + suffix, read.string() + suffix, ec);
  auto conn = sqlite::native::establish_encrypted(read.string());
  if (!conn) return "unreadable: " + conn.error().full();
  auto notes = conn->query_one<std::string>("SELECT coalesce(group_concat(notes), '') FROM cards");
  return notes ? *notes : "unreadable: " + notes.error().full();
}

// A user database damaged in the middle of its file, with a note saved just
// before in its log: the window finds the damage at its start and writes
// nothing more to it; the page shows one screen, whose action sets the file
// aside with its log into one folder and starts a new store; the kept folder
// holds the note, and the new store, after a restart, is empty.
// MEKLO_TABLE_EXE runs another build through the same steps, for a table of
// before and after.
TEST_F(Program, ADamagedUserDatabaseIsSetAsideWithItsNewestWrites) {
  constexpr int CONTINUE_X = 240, CONTINUE_Y = 247;
  const char* exe = std::getenv("MEKLO_TABLE_EXE") ? std::getenv("MEKLO_TABLE_EXE") : MEKLO_EXE;
  const auto data = home_.path() / "data/meklo";
  const auto file = data / "user.db";
  const auto wal = fs::path(file.string() + "-wal");
  ASSERT_TRUE(kavren::db::create_data_dir(data));
  {
    auto store = kavren::db::init_device(data, 1);
    ASSERT_TRUE(store) << store.error().full();
    auto conn = store->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE filler (v TEXT)"));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO filler VALUES (?)", std::string(500, 'a' + i % 26)));
    }
  }
  {
    // The note, saved just before the damage: in the log, not yet in the file.
    auto conn = sqlite::native::establish_encrypted(file.string());
    ASSERT_TRUE(conn) << conn.error().full();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at, notes) VALUES ('c1', 'e1', 'eng', "
        "'2026-12-17 10:00:00+00:00', '2026-12-17 10:00:00+00:00', 'saved just before the damage')"));
    ASSERT_TRUE(conn->set_checkpoint_on_close(false));
  }
  ASSERT_GT(fs::file_size(wal), 0u);
  support_testing::flip_middle_page(file);
  const std::string damaged = read_text(file), damaged_log = read_text(wal);

  const auto out = home_.path() / "damaged.out";
  first_ = spawn({}, out, exe);
  ASSERT_TRUE(wait_for([&] { return logged("setup complete"); })) << read_text(out) << log();
  // Nothing written counts only once the page has asked for its data.
  ASSERT_TRUE(wait_for([&] { return logged("refused:"); })) << log();
  // The screen is drawn a moment after the refusal that shows it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fs::create_directories(MEKLO_ARTIFACTS);
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/damaged-store.png"}, home_.path() / "import.out", "import"), 0);
  const bool written = read_text(file) != damaged || read_text(wal) != damaged_log;
  const std::string said = "the user database " + file.string() + " is damaged";
  EXPECT_TRUE(logged(said)) << log();
  EXPECT_FALSE(written);

  // The screen's action: its one button, where the screen draws it.
  EXPECT_EQ(click_in_window_of(first_, 298, 266, home_.path() / "click.out"), 0) << read_text(home_.path() / "click.out");
  const bool set_aside = wait_for([&] { return logged("was set aside with its log in"); }, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/damaged-store-set-aside.png"}, home_.path() / "import.out",
                "import"),
            0);
  const auto folders = set_aside_folders(data);
  const std::string kept = folders.size() == 1 ? notes_of(folders[0] / "user.db", {"-wal"}) : "no folder";
  // The old advice kept the file alone: what it holds of the note.
  const std::string file_alone = folders.size() == 1 ? notes_of(folders[0] / "user.db") : "no folder";
  std::printf("window, user.db damaged mid-file: written %s, said %s, set aside %s, kept folder's note \"%s\", "
              "the file alone's note \"%s\"\n",
              written ? "yes" : "no", logged(said) ? "yes" : "no", set_aside ? "yes" : "no", kept.c_str(),
              file_alone.c_str());
  EXPECT_TRUE(set_aside) << log();
  ASSERT_EQ(folders.size(), 1u);
  for (const char* name : {"user.db", "user.db-wal", "user.db-shm", "user.db.damaged"}) {
    EXPECT_TRUE(fs::exists(folders[0] / name)) << name;
  }
  EXPECT_EQ(kept, "saved just before the damage");
  EXPECT_EQ(file_alone, "");

  // The page goes on with the new store.
  EXPECT_EQ(click_in_window_of(first_, CONTINUE_X, CONTINUE_Y, home_.path() / "click.out"), 0);
  const auto set_aside_at = log().find("was set aside with its log in");
  EXPECT_TRUE(wait_for([&] { return log().find("response:get_settings", set_aside_at) != std::string::npos; }))
      << "the page loaded anew reads the new store";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/damaged-store-continued.png"}, home_.path() / "import.out",
                "import"),
            0);
  EXPECT_EQ(window_testing::close_windows_of(first_), 1u);
  int status = 0;
  ::waitpid(first_, &status, 0);
  first_ = 0;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

  // The restart: a sound store, empty, and the kept folder as it was.
  const auto before_restart = read_text(folders[0] / "user.db") + read_text(folders[0] / "user.db-wal");
  const auto log_before = log();
  first_ = spawn({}, home_.path() / "restart.out", exe);
  ASSERT_TRUE(wait_for([&] { return count(log(), "setup complete") == 2; })) << log();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(run({"-window", "root", MEKLO_ARTIFACTS "/damaged-store-restarted.png"}, home_.path() / "import.out",
                "import"),
            0);
  EXPECT_EQ(log().substr(log_before.size()).find(" is damaged"), std::string::npos) << log();
  EXPECT_EQ(window_testing::close_windows_of(first_), 1u);
  ::waitpid(first_, &status, 0);
  first_ = 0;
  EXPECT_EQ(notes_of(file, {"-wal"}), "");
  EXPECT_EQ(read_text(folders[0] / "user.db") + read_text(folders[0] / "user.db-wal"), before_restart);
}

// A second launch while the window is open brings that window to the front
// and ends. With no window manager on the display, GTK raises the window
// and sets the input focus on it itself.
TEST_F(Program, ASecondLaunchRaisesTheWindow) {
  first_ = spawn({}, home_.path() / "first.out");
  ASSERT_TRUE(wait_for([&] { return window_testing::shown_windows_of(first_) == 1; })) << log();
  ASSERT_TRUE(wait_for([&] { return logged("setup complete"); })) << log();
  window_testing::focus_root();
  ASSERT_FALSE(window_testing::focus_is_with(first_));
  EXPECT_EQ(run({}, home_.path() / "second.out"), 0) << read_text(home_.path() / "second.out");
  EXPECT_TRUE(wait_for([&] { return window_testing::focus_is_with(first_); })) << "the first window has the focus";
  EXPECT_EQ(::waitpid(first_, nullptr, WNOHANG), 0) << "the first instance runs on";
}

// A launch right after the window was closed always opens one, whether it
// reaches the ending instance or not.
TEST_F(Program, ARelaunchAfterClosingOpensAWindow) {
  first_ = spawn({}, home_.path() / "first.out");
  ASSERT_TRUE(wait_for([&] { return window_testing::shown_windows_of(first_) == 1; })) << log();
  ASSERT_TRUE(wait_for([&] { return logged("setup complete"); })) << log();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t closing = first_;
    ASSERT_EQ(window_testing::close_windows_of(closing), 1u);
    first_ = spawn({}, home_.path() / fmt::format("relaunch-{}.out", round));
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(closing, &status, WNOHANG) == closing; }))
        << "the closed instance ends";
    ASSERT_TRUE(wait_for([&] { return window_testing::shown_windows_of(first_) == 1; }))
        << "the relaunch shows a window: " << read_text(home_.path() / fmt::format("relaunch-{}.out", round))
        << "\nended: " << (::waitpid(first_, &status, WNOHANG) == first_) << ", status " << status << "\n"
        << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
  }
}

}  // namespace
