// The process that the kill test kills: it grades the store's cards through
// the dispatcher, one after another, and prints each answered grade's tag.
//   grader <data dir> <first tag number>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavren/db.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/command_fakes.hpp"

namespace {

using namespace meklo_lib::commands;

// Set-up opens the store, reads the card ids once and builds a dispatcher over a fake app; the
// loop then ends only through a failure or a signal. Each turn waits for its reply before
// printing, so a printed tag means an answered grade. Failures go to stderr with exit status 2,
// which keeps stdout to tags alone.
int fail(const std::string& what) {
  std::fprintf(stderr, "grader: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: grader <data dir> <first tag>");
  auto pool = kavren::db::init_device(argv[1], 2);
  if (!pool) return fail(pool.error().full());
  auto runtime = support::Runtime::create({2, 1});
  if (!runtime) return fail(runtime.error().full());
  std::vector<std::string> ids;
  {
    auto conn = pool->get();
    if (!conn) return fail(conn.error().full());
    auto rows = (*conn)->query_all<std::string>("SELECT id FROM cards ORDER BY id");
    if (!rows || rows->empty()) return fail("no cards to grade");
    ids = std::move(*rows);
  }
  auto app = std::make_shared<testing::FakeApp>();
  app->register_store(*pool);
  CommandDispatcher dispatcher(Services{app, *runtime, "http://web.test"});

  for (long tag = std::atol(argv[2]);; ++tag) {
    // With three cards, tag 100000 leaves remainder 1, so it grades ids[1] as correct; tag 100002
    // leaves 0 and grades ids[0] as wrong.
    const std::string& id = ids[static_cast<size_t>(tag) % ids.size()];
    const std::string args = R"({"cardId":")" + id + R"(","correct":)" + (tag % 3 ? "true" : "false") +
                             R"(,"context":{"session_id":"g-)" + std::to_string(tag) + R"("}})";
    testing::ReplyBox box;
    dispatcher.dispatch({"grade_card", args, box.respond(), nullptr});
    auto answer = box.wait();
    if (!answer) return fail("no answer");
    if (!answer->ok) return fail(answer->json);
    std::printf("g-%ld\n", tag);
    // Output to a pipe is buffered in full, so an unflushed tag would be lost with the killed
    // process.
    std::fflush(stdout);
  }
}
