// The working-copy commands against real repositories, with a bare repository as the remote.
#include "repos/working_copy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "api_client.h"
#include "repo_fixture.h"
#include "support/run.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using WorkingCopyTest = RepoTest;

// Returns only the body and checks no status; tests that need the status use call directly.
Json post(const std::string& endpoint, Json body) { return call("POST", "/api/repos/" + endpoint, body).body; }

// A remote with one commit on main and a clone of it.
struct Remote {
  fs::path bare;
  fs::path clone;
};
// The seed repository's main is pushed to the bare remote, so the clone starts on main tracking
// origin/main.
Remote make_remote(test::GitSandbox& sandbox) {
  auto seed = sandbox.init_repo("seed");
  Remote r{sandbox.init_bare("remote.git"), {}};
  sandbox.git(seed, {"push", "-q", r.bare.string(), "main"});
  r.clone = sandbox.clone(r.bare, "work");
  return r;
}

TEST(StatusParsing, ColumnsDecideTheLists) {
  // The leading blank of the first line is a column, not white space to trim.
  auto lists = parse_porcelain_status(
      " M first.txt\nMM both.txt\nA  added.txt\n?? new.txt\nR  old.txt -> new name.txt\n D gone.txt\nx\n");
  // Joins each path with its two status columns so a whole list compares as one vector.
  auto paths = [](const std::vector<FileState>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.path + ":" + f.index_status + f.worktree_status);
    return out;
  };
  // Porcelain lines are two columns, index then worktree, then the path. A line lands in staged
  // when its index column is set and not "?". MM appears in both lists. A rename keeps its arrow
  // in the path, and the too-short line "x" is dropped.
  EXPECT_EQ(paths(lists.staged),
            (std::vector<std::string>{"both.txt:MM", "added.txt:A ", "old.txt -> new name.txt:R "}));
  EXPECT_EQ(paths(lists.unstaged), (std::vector<std::string>{"first.txt: M", "both.txt:MM", "gone.txt: D"}));
  EXPECT_EQ(paths(lists.untracked), (std::vector<std::string>{"new.txt:??"}));
}

// Locals come back sorted. Bare "origin", "origin/HEAD", "HEAD" and the detached line are dropped.
// origin/main is hidden by its local namesake, and the other origin branch loses its prefix.
// "upstream/x" counts as local because only "origin/" marks a remote.
TEST(BranchParsing, LocalsThenOriginsWithoutLocalNamesakes) {
  auto list = parse_branch_list(
      "main\nfeature\norigin\norigin/HEAD\norigin/main\norigin/fix\nHEAD\n(HEAD detached at 1234abc)\nupstream/x\n");
  EXPECT_EQ(list.locals, (std::vector<std::string>{"feature", "main", "upstream/x"}));
  EXPECT_EQ(list.remotes, (std::vector<std::string>{"fix"}));
}

// a.txt is committed as 1, staged as 2 and edited to 3, which gives MM. README.md is a tracked
// file edited but unstaged, and the new file sits in a subdirectory.
TEST_F(WorkingCopyTest, StatusListsStagedUnstagedAndUntrackedFiles) {
  auto repo = sandbox.init_repo("r");
  sandbox.commit_file(repo, "a.txt", "1\n");
  sandbox.write(repo, "a.txt", "2\n");
  sandbox.git(repo, {"add", "a.txt"});
  sandbox.write(repo, "a.txt", "3\n");
  sandbox.write(repo, "README.md", "changed\n");
  sandbox.write(repo, "dir/new file.txt", "x");

  auto s = post("git-status", {{"repo_path", "~/r"}});
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["ahead"], 0);
  EXPECT_EQ(s["behind"], 0);
  EXPECT_EQ(s["staged"], Json::parse(R"([{"path": "a.txt", "index_status": "M", "worktree_status": "M"}])"));
  EXPECT_EQ(s["unstaged"], Json::parse(R"([{"path": "README.md", "index_status": " ", "worktree_status": "M"},
                                            {"path": "a.txt", "index_status": "M", "worktree_status": "M"}])"));
  ASSERT_EQ(s["untracked"].size(), 1u);
  // Untracked entries carry "?" as a single character.
  EXPECT_EQ(s["untracked"][0]["index_status"], "?");
}

// One commit reaches the remote from the other clone, and two are made locally after the fetch,
// hence ahead 2 and behind 1.
TEST_F(WorkingCopyTest, AheadAndBehindCountAgainstTheUpstream) {
  auto remote = make_remote(sandbox);
  auto other = sandbox.clone(remote.bare, "other");
  sandbox.commit_file(other, "theirs.txt", "x");
  sandbox.git(other, {"push", "-q"});
  sandbox.git(remote.clone, {"fetch", "-q"});
  sandbox.commit_file(remote.clone, "mine1.txt", "x");
  sandbox.commit_file(remote.clone, "mine2.txt", "x");

  auto s = post("git-status", {{"repo_path", remote.clone.string()}});
  EXPECT_EQ(s["ahead"], 2);
  EXPECT_EQ(s["behind"], 1);
}

// On a detached HEAD, status reports "HEAD", list-branches reports current as an empty string, and
// main is still a local branch.
TEST_F(WorkingCopyTest, DetachedHeadAndEmptyRepository) {
  auto repo = sandbox.init_repo("r");
  sandbox.git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(post("git-status", {{"repo_path", repo.string()}})["branch"], "HEAD");
  auto branches = post("git-list-branches", {{"repo_path", repo.string()}});
  EXPECT_EQ(branches["current"], "");
  EXPECT_EQ(branches["locals"], Json({"main"}));

  // In this empty repository status also answers "HEAD", with empty lists.
  auto empty = sandbox.init_repo("empty", "main", true);
  auto s = post("git-status", {{"repo_path", empty.string()}});
  EXPECT_EQ(s["branch"], "HEAD");
  EXPECT_EQ(s["staged"], Json::array());
}

TEST_F(WorkingCopyTest, StageAllIncludesDeletionsAndPathsStageOnlyThose) {
  auto repo = sandbox.init_repo("r");
  sandbox.commit_file(repo, "doomed.txt", "x");
  fs::remove(repo / "doomed.txt");
  sandbox.write(repo, "a.txt", "a");
  sandbox.write(repo, "-b.txt", "b");  // a name that looks like an option stays a path after "--"

  // With paths, only those are staged. "-b.txt" is staged as a file, so it reached git as a path
  // and not an option.
  EXPECT_EQ(post("git-stage", {{"repo_path", repo.string()}, {"paths", {"-b.txt"}}}), Json({{"success", true}}));
  EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), "-b.txt\n");

  // Without paths everything is staged, including the deletion.
  EXPECT_EQ(post("git-stage", {{"repo_path", repo.string()}}), Json({{"success", true}}));
  EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-status"}), "A\t-b.txt\nA\ta.txt\nD\tdoomed.txt\n");

  EXPECT_EQ(post("git-unstage", {{"repo_path", repo.string()}, {"paths", {"a.txt"}}}), Json({{"success", true}}));
  EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), "-b.txt\ndoomed.txt\n");
  // An empty paths array unstages everything, as the empty diff shows.
  post("git-unstage", {{"repo_path", repo.string()}, {"paths", Json::array()}});
  EXPECT_EQ(sandbox.git(repo, {"diff", "--cached", "--name-only"}), "");

  // git's refusal surfaces as a 500 whose detail names the path.
  auto bad = call("POST", "/api/repos/git-stage", {{"repo_path", repo.string()}, {"paths", {"nonexistent.txt"}}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.detail().find("nonexistent.txt"), std::string::npos);
}

TEST_F(WorkingCopyTest, CommitReportsGitsWordsWhenThereIsNothingToCommit) {
  auto repo = sandbox.init_repo("r");
  // A repository with nothing to change gives a 500 carrying git's own words.
  auto nothing = call("POST", "/api/repos/git-commit", {{"repo_path", repo.string()}, {"message", "m"}});
  EXPECT_EQ(nothing.status, 500);
  EXPECT_NE(nothing.detail().find("nothing to commit"), std::string::npos) << nothing.detail();

  sandbox.write(repo, "x.txt", "x");
  // stage_all stages x.txt first, and the output lists it. A message beginning with "--" and
  // holding quotes is committed verbatim as the subject, so it is passed as one argument.
  auto done =
      post("git-commit", {{"repo_path", repo.string()}, {"message", "--amend \"quoted\""}, {"stage_all", true}});
  EXPECT_EQ(done["success"], true);
  EXPECT_NE(done["output"].get<std::string>().find("x.txt"), std::string::npos);
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s"}), "--amend \"quoted\"\n");
}

TEST_F(WorkingCopyTest, PushSetsUpstreamAndRefusesOptionLikeNames) {
  auto remote = make_remote(sandbox);
  sandbox.git(remote.clone, {"checkout", "-q", "-b", "feature-x"});
  sandbox.commit_file(remote.clone, "f.txt", "x");

  // An option-like branch or remote is refused with 400.
  for (const auto& body : {Json{{"repo_path", remote.clone.string()}, {"branch", "--mirror"}},
                           Json{{"repo_path", remote.clone.string()},
                                {"branch", "feature-x"},
                                {"remote", "--receive-pack=touch /tmp/x"}}}) {
    auto r = call("POST", "/api/repos/git-push", body);
    EXPECT_EQ(r.status, 400) << body.dump();
  }
  // rev-parse --verify -q exits 1 when the ref is absent, so neither refused push reached the
  // remote.
  EXPECT_EQ(test::git_run(remote.bare, {"rev-parse", "--verify", "-q", "feature-x"}).exit_code, 1);

  // No remote is named, yet the upstream becomes origin/feature-x, so origin is the default and
  // the upstream is set.
  auto pushed = post("git-push", {{"repo_path", remote.clone.string()}, {"branch", "feature-x"}});
  EXPECT_EQ(pushed["success"], true);
  EXPECT_NE(pushed["output"].get<std::string>().find("feature-x"), std::string::npos) << pushed.dump();
  // The remote branch points at the local HEAD.
  EXPECT_EQ(sandbox.git(remote.bare, {"rev-parse", "feature-x"}), sandbox.git(remote.clone, {"rev-parse", "HEAD"}));
  EXPECT_EQ(sandbox.git(remote.clone, {"rev-parse", "--abbrev-ref", "@{u}"}), "origin/feature-x\n");
}

TEST_F(WorkingCopyTest, PullFastForwardsAndRefusesADivergedBranch) {
  auto remote = make_remote(sandbox);
  auto other = sandbox.clone(remote.bare, "other");
  sandbox.commit_file(other, "theirs.txt", "x");
  sandbox.git(other, {"push", "-q"});

  // The clone is only behind, so the pull fast-forwards and brings theirs.txt.
  auto pulled = post("git-pull", {{"repo_path", remote.clone.string()}});
  EXPECT_EQ(pulled["success"], true);
  EXPECT_TRUE(fs::exists(remote.clone / "theirs.txt"));

  sandbox.commit_file(other, "more.txt", "x");
  sandbox.git(other, {"push", "-q"});
  // Each side now has a commit the other lacks.
  sandbox.commit_file(remote.clone, "mine.txt", "x");
  auto before = sandbox.git(remote.clone, {"rev-parse", "HEAD"});
  // A diverged pull fails with 500 and a non-empty detail. HEAD is unchanged and more.txt is
  // absent, so nothing was merged or rebased.
  auto refused = call("POST", "/api/repos/git-pull", {{"repo_path", remote.clone.string()}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(refused.detail().empty());
  EXPECT_EQ(sandbox.git(remote.clone, {"rev-parse", "HEAD"}), before);
  EXPECT_FALSE(fs::exists(remote.clone / "more.txt"));
}

TEST_F(WorkingCopyTest, BranchListSeparatesLocalsFromOriginBranches) {
  auto remote = make_remote(sandbox);
  auto other = sandbox.clone(remote.bare, "other");
  // Pushing main as a new name gives origin a branch with no local namesake; the fetch makes it
  // visible to the clone.
  sandbox.git(other, {"push", "-q", "origin", "main:fix"});
  sandbox.git(remote.clone, {"fetch", "-q"});
  sandbox.git(remote.clone, {"branch", "feature"});

  auto b = post("git-list-branches", {{"repo_path", remote.clone.string()}});
  EXPECT_EQ(b["locals"], Json({"feature", "main"}));
  EXPECT_EQ(b["remotes"], Json({"fix"}));
  // branches is locals followed by remotes.
  EXPECT_EQ(b["branches"], Json({"feature", "main", "fix"}));
  EXPECT_EQ(b["current"], "main");
}

TEST_F(WorkingCopyTest, EveryCommandRefusesAPathThatIsNotARepository) {
  fs::create_directories(sandbox / "plain");
  // Every command is tried with a plain directory, a missing path and "-C", a path shaped like a
  // git option. Each gets 400 with the same detail.
  for (const std::string endpoint :
       {"git-status", "git-stage", "git-unstage", "git-commit", "git-push", "git-pull", "git-list-branches"}) {
    for (const std::string& path :
         std::vector<std::string>{(sandbox / "plain").string(), (sandbox / "missing").string(), "-C"}) {
      auto r = call("POST", "/api/repos/" + endpoint, {{"repo_path", path}, {"message", "m"}});
      EXPECT_EQ(r.status, 400) << endpoint << " " << path;
      EXPECT_EQ(r.body["detail"], "Not a git repository: " + path);
    }
  }
}

// A push that waits (here on a slow hook of the remote) leaves the daemon free to answer others.
TEST_F(WorkingCopyTest, ASlowPushDoesNotHoldOtherRequests) {
  auto remote = make_remote(sandbox);
  auto release = sandbox.root() / "release";
  auto hook = remote.bare / "hooks" / "pre-receive";
  // Gives up on its own after about a minute, so a failing test leaves nothing running.
  std::ofstream(hook) << "#!/bin/sh\nn=0\nwhile [ ! -e '" << release.string()
                      << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n";
  // owner_all sets the execute bit git needs before it runs the hook.
  fs::permissions(hook, fs::perms::owner_all);
  sandbox.commit_file(remote.clone, "f.txt", "x");

  bool push_done = false;
  // The push is built by hand and its route handler is started on the event loop without being
  // awaited, so it stays pending while the status call below drives the loop.
  core::HttpRequest push_req;
  push_req.method = "POST";
  push_req.headers["Content-Type"] = "application/json";
  push_req.body = Json{{"repo_path", remote.clone.string()}}.dump();
  auto match = test_app().router().match("POST", "/api/repos/git-push");
  asio::co_spawn(
      core::event_loop(),
      [&]() -> Awaitable<void> {
        co_await match.route->handler(push_req);
        push_done = true;
      },
      asio::detached);

  // The status request finishes while the push is still held by the hook.
  auto status = call("POST", "/api/repos/git-status", {{"repo_path", remote.clone.string()}});
  EXPECT_EQ(status.status, 200);
  // The status answer came back while the push was still waiting on the hook.
  EXPECT_FALSE(push_done);
  // Creating the release file lets the hook finish, and the loop then runs until the push
  // completes.
  std::ofstream(release) << "go";
  ASSERT_TRUE(test::run_loop_until([&] { return push_done; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace obrik::repos::testing
