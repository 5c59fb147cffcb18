// Drives the repository subsystem's hot paths once per run, for bench/repos.sh to time beside
// `find` and `git ls-files | grep`:
//   repos_bench index DIR          builds the file index of DIR and prints its file count
//   repos_bench search DIR QUERY   runs the file search (limit 500) and prints the hit count
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <string>

#include "core/loop.h"
#include "repos/file_index.h"
#include "repos/file_search.h"

int main(int argc, char** argv) {
  using namespace obrik;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "index" && argc == 3) {
    auto idx = repos::build_index(argv[2]);
    std::printf("%lld\n", idx.total_files);
    return 0;
  }
  if (mode == "search" && argc == 4) {
    long long hits = -1;
    asio::co_spawn(
        core::event_loop(),
        [&]() -> Awaitable<void> {
          auto answer = co_await repos::search_files(argv[2], argv[3], 500);
          hits = static_cast<long long>(answer["files"].size());
        },
        asio::detached);
    core::event_loop().run();
    std::printf("%lld\n", hits);
    return hits < 0 ? 1 : 0;
  }
  std::fprintf(stderr, "usage: repos_bench index DIR | repos_bench search DIR QUERY\n");
  return 2;
}
