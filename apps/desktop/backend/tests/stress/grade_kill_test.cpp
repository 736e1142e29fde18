// A process grading through the dispatcher, killed with SIGKILL at random
// moments: the store must open whole each time, every answered grade must be
// stored as exactly one review, and every card's schedule must follow from
// its latest review.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kavren_testing/card_fixture.hpp"

namespace {

using kavren::testing::must;

// Kills of the short form; MEKLO_STRESS_FULL asks for the long one.
int kill_count() { return std::getenv("MEKLO_STRESS_FULL") ? 1'000 : 8; }

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_grader(const std::string& dir, long first_tag) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string tag = std::to_string(first_tag);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(GRADER_EXE, GRADER_EXE, dir.c_str(), tag.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads whole lines into `tags`; false at the end of the stream.
bool read_lines(int fd, std::string& pending, std::set<std::string>& tags, size_t want) {
  char buf[256];
  while (tags.size() < want) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      tags.insert(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  return true;
}

class GradeKill : public kavren::testing::CardStore {};

TEST_F(GradeKill, EveryAnsweredGradeSurvivesSigkill) {
  for (int n = 1; n <= 3; ++n) add_entry(n, "語" + std::to_string(n));
  for (int n = 1; n <= 3; ++n) put_card(n);
  const std::string data_dir = dir.path().string();

  std::mt19937 random(20'261'215);
  std::set<std::string> answered;
  for (int round = 0; round < kill_count(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child = start_grader(data_dir, 100'000L * round);
    std::string pending;
    std::set<std::string> tags;
    const size_t wait_for = std::uniform_int_distribution<size_t>(0, 12)(random);
    const bool alive = read_lines(child.out, pending, tags, wait_for);
    // A moment anywhere inside the next grade, the commit included.
    if (alive) usleep(std::uniform_int_distribution<useconds_t>(0, 4'000)(random));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    read_lines(child.out, pending, tags, SIZE_MAX);  // what it printed before it died
    close(child.out);
    ASSERT_TRUE(alive || WIFSIGNALED(status)) << "the grader ended by itself";
    answered.insert(tags.begin(), tags.end());

    auto store = kavren::db::init_device(dir.path(), 1);
    ASSERT_TRUE(store) << store.error().full();
    auto conn = must(store->get());
    EXPECT_EQ(must(conn->query_one<std::string>("PRAGMA main.integrity_check")), "ok");
    for (const auto& tag : tags) {
      EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM reviews WHERE session_id = ?", tag)), 1) << tag;
    }
    EXPECT_EQ(must(conn->query_one<int64_t>(
                  "SELECT count(*) FROM (SELECT session_id FROM reviews GROUP BY session_id HAVING count(*) > 1)")),
              0);
    // The card's last review time is its newest review's, and it is scheduled.
    EXPECT_EQ(must(conn->query_one<int64_t>(
                  "SELECT count(*) FROM cards c WHERE EXISTS (SELECT 1 FROM reviews r WHERE r.card_id = c.id) AND "
                  "(c.next_review_at IS NULL OR c.last_reviewed_at IS NOT "
                  "(SELECT r.reviewed_at FROM reviews r WHERE r.card_id = c.id ORDER BY r.reviewed_at DESC LIMIT 1))")),
              0);
  }
  EXPECT_FALSE(answered.empty());
  auto conn = must(pool.get());
  EXPECT_GE(must(conn->query_one<int64_t>("SELECT count(*) FROM reviews")), static_cast<int64_t>(answered.size()));
}

}  // namespace
