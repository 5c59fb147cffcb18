// Worktrees on real repositories: creation and its name rule, reuse of a branch, removal and its
// refusal outside .obrik-worktrees, merges with and without conflicts, the list.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_client.h"
#include "repo_fixture.h"
#include "repos/worktrees.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using WorktreeTest = RepoTest;

// "/" becomes "-", a space becomes "_" and ".." becomes "_". So "../../etc" turns into "_-_-etc",
// one component that cannot climb out of the directory. An empty name stays empty.
TEST(WorktreeName, RequestValuesBecomeOneComponent) {
  const std::vector<std::pair<std::string, std::string>> cases{{"obrik/plan-42", "obrik-plan-42"},
                                                               {"my branch", "my_branch"},
                                                               {"../../etc", "_-_-etc"},
                                                               {"a..b", "a_b"},
                                                               {"exec-1", "exec-1"},
                                                               {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_worktree_name(in), out) << in;
}

// This route takes camelCase keys, and a null baseBranch is accepted.
TEST_F(WorktreeTest, CreateThroughTheWorktreesRouteNamesTheDirectoryAfterTheBranch) {
  auto repo = sandbox.init_repo("r");
  auto r =
      call("POST", "/api/worktrees",
           {{"repoPath", repo.string()}, {"branchName", "obrik/plan-42"}, {"planId", "42"}, {"baseBranch", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The directory is the branch name passed through safe_worktree_name, under .obrik-worktrees.
  auto expected = repo / ".obrik-worktrees" / "obrik-plan-42";
  EXPECT_EQ(r.body, Json({{"path", expected.string()}, {"branchName", "obrik/plan-42"}}));
  // The worktree has the repository's committed files checked out.
  EXPECT_TRUE(fs::exists(expected / "README.md"));
  EXPECT_EQ(sandbox.git(expected, {"branch", "--show-current"}), "obrik/plan-42\n");

  // The same branch in a second worktree: git refuses, and so does the route.
  auto second = call("POST", "/api/repos/worktree",
                     {{"repo_path", repo.string()}, {"branch_name", "obrik/plan-42"}, {"execution_id", "e2"}});
  // The snake_case route names the directory after execution_id. git refuses a branch already
  // checked out in another worktree, and that refusal is an expected 500 whose detail names the
  // branch.
  EXPECT_EQ(second.status, 500);
  EXPECT_FALSE(second.unexpected);
  EXPECT_NE(second.detail().find("obrik/plan-42"), std::string::npos) << second.detail();
}

TEST_F(WorktreeTest, AnExistingBranchIsReusedAndTheBaseIgnored) {
  auto repo = sandbox.init_repo("r");
  sandbox.git(repo, {"branch", "feature"});
  auto feature_head = sandbox.git(repo, {"rev-parse", "feature"});
  // main moves past feature, so honouring base_branch would give a different HEAD.
  sandbox.commit_file(repo, "later.txt", "x");  // main moves on; feature stays

  auto r = call(
      "POST", "/api/repos/worktree",
      {{"repo_path", repo.string()}, {"branch_name", "feature"}, {"execution_id", "exec 1"}, {"base_branch", "main"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The directory comes from execution_id, "exec 1" becoming "exec_1", while the response echoes
  // the raw id.
  auto path = repo / ".obrik-worktrees" / "exec_1";
  EXPECT_EQ(r.body, Json({{"path", path.string()}, {"branch", "feature"}, {"execution_id", "exec 1"}}));
  // HEAD is feature's original commit, so the base was ignored for an existing branch.
  EXPECT_EQ(sandbox.git(path, {"rev-parse", "HEAD"}), feature_head);
}

TEST_F(WorktreeTest, NamesThatGitWouldReadAsOptionsAreRefused) {
  auto repo = sandbox.init_repo("r");
  const std::vector<std::pair<std::string, Json>> cases{
      {"/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "--orphan"}}},
      {"/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "ok"}, {"baseBranch", "-D"}}},
      {"/api/repos/worktree", {{"repo_path", repo.string()}, {"branch_name", "-f"}, {"execution_id", "e"}}},
      {"/api/repos/worktree/merge", {{"repo_path", repo.string()}, {"branch_name", "--abort"}}},
      {"/api/repos/worktree/merge", {{"repo_path", repo.string()}, {"branch_name", "x"}, {"target_branch", "-b"}}},
  };
  // Option-like branch, base or target names get 400 from all three routes.
  for (const auto& [path, body] : cases) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 400) << path << " " << body.dump();
  }
  // Nothing was created: no worktrees directory and no new branch.
  EXPECT_FALSE(fs::exists(repo / ".obrik-worktrees"));
  EXPECT_EQ(sandbox.git(repo, {"branch", "--list"}), "* main\n");
}

TEST_F(WorktreeTest, CreateInAMissingRepositoryIs400) {
  auto r = call("POST", "/api/worktrees", {{"repoPath", (sandbox / "gone").string()}, {"branchName", "b"}});
  EXPECT_EQ(r.status, 400);
  // The two creation routes word the missing-repository detail differently.
  EXPECT_EQ(r.body["detail"], "Repository path does not exist: " + (sandbox / "gone").string());
  auto r2 = call("POST", "/api/repos/worktree",
                 {{"repo_path", (sandbox / "gone").string()}, {"branch_name", "b"}, {"execution_id", "e"}});
  EXPECT_EQ(r2.status, 400);
  EXPECT_EQ(r2.body["detail"], "Repository not found: " + (sandbox / "gone").string());
}

TEST_F(WorktreeTest, RemovalTakesOnlyDirectoriesInsideObrikWorktrees) {
  auto repo = sandbox.init_repo("r");
  auto created = call("POST", "/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "w1"}});
  ASSERT_EQ(created.status, 200);
  const std::string wt = created.body["path"];

  // A directory elsewhere, and a link inside .obrik-worktrees that points at it.
  auto precious = sandbox.write(sandbox.root(), "precious/keep.txt", "x").parent_path();
  // A link inside .obrik-worktrees that points outside it.
  fs::create_symlink(precious, repo / ".obrik-worktrees" / "sneaky");
  // Both DELETE forms, path in the body and path in the URL, refuse the outside directory, the
  // link and the repository root. The body form's detail quotes the path.
  for (const auto& victim : {precious.string(), (repo / ".obrik-worktrees" / "sneaky").string(), repo.string()}) {
    auto r = call("DELETE", "/api/repos/worktree", {{"worktree_path", victim}});
    EXPECT_EQ(r.status, 400) << victim;
    EXPECT_NE(r.detail().find(victim), std::string::npos) << r.detail();
    auto r2 = call("DELETE", "/api/worktrees/" + victim);
    EXPECT_EQ(r2.status, 400) << victim;
  }
  EXPECT_TRUE(fs::exists(precious / "keep.txt"));
  EXPECT_TRUE(fs::exists(repo / "README.md"));

  auto removed = call("DELETE", "/api/worktrees/" + wt);
  // Removal deletes the directory, and the branch is kept.
  EXPECT_EQ(removed.body, Json({{"status", "removed"}, {"path", wt}}));
  EXPECT_FALSE(fs::exists(wt));
  // The branch outlives its worktree.
  EXPECT_EQ(sandbox.git(repo, {"branch", "--list", "w1"}), "  w1\n");

  // A second removal answers not_found in the URL form and success in the body form.
  EXPECT_EQ(call("DELETE", "/api/worktrees/" + wt).body, Json({{"status", "not_found"}, {"path", wt}}));
  auto again = call("DELETE", "/api/repos/worktree", {{"worktree_path", wt}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, Json({{"success", true}}));
}

TEST_F(WorktreeTest, ADirectoryGitNoLongerKnowsIsRemovedByHand) {
  auto repo = sandbox.init_repo("r");
  auto stray = repo / ".obrik-worktrees" / "stray";
  sandbox.write(stray, "left.txt", "x");
  // A directory under .obrik-worktrees that git no longer lists as a worktree is still deleted.
  auto r = call("DELETE", "/api/repos/worktree", {{"worktree_path", stray.string()}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(fs::exists(stray));
}

TEST_F(WorktreeTest, MergeConflictIsReportedAndLeftInProgress) {
  auto repo = sandbox.init_repo("r");
  sandbox.commit_file(repo, "a.txt", "base\n");
  sandbox.commit_file(repo, "b.txt", "base\n");
  auto created = call("POST", "/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "feature"}});
  ASSERT_EQ(created.status, 200);
  fs::path wt = created.body["path"].get<std::string>();
  sandbox.commit_file(wt, "a.txt", "theirs\n");
  sandbox.commit_file(wt, "b.txt", "theirs\n");
  sandbox.commit_file(repo, "a.txt", "ours\n");
  // Both files change on both sides from the same base, which gives two conflicts.
  sandbox.commit_file(repo, "b.txt", "ours\n");

  auto r = call("POST", "/api/repos/worktree/merge", {{"repo_path", repo.string()}, {"branch_name", "feature"}});
  // A conflict is a 200 with success false, not an error status, and the conflicts are listed in
  // file order.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(r.body["message"], "Merge conflicts detected");
  ASSERT_EQ(r.body["conflicts"].size(), 2u) << r.body.dump();
  EXPECT_EQ(r.body["conflicts"][0], "Merge conflict in a.txt");
  EXPECT_EQ(r.body["conflicts"][1], "Merge conflict in b.txt");
  // MERGE_HEAD remains, so the merge is left in progress and not aborted.
  EXPECT_TRUE(fs::exists(repo / ".git" / "MERGE_HEAD"));
}

TEST_F(WorktreeTest, MergeSucceedsAndRefusesAMissingTarget) {
  auto repo = sandbox.init_repo("r");
  auto created = call("POST", "/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "feature"}});
  fs::path wt = created.body["path"].get<std::string>();
  sandbox.commit_file(wt, "new.txt", "x\n");

  // A missing target gives success false with git's checkout error in the message, no conflicts,
  // and no change to the repository.
  auto missing = call("POST", "/api/repos/worktree/merge",
                      {{"repo_path", repo.string()}, {"branch_name", "feature"}, {"target_branch", "nope"}});
  EXPECT_EQ(missing.body["success"], false);
  EXPECT_NE(missing.body["message"].get<std::string>().find("git checkout nope"), std::string::npos);
  EXPECT_EQ(missing.body["conflicts"], Json::array());
  EXPECT_FALSE(fs::exists(repo / "new.txt"));

  // Without target_branch the merge goes into the main copy's current branch. The subject "Merge
  // feature" shows a merge commit was made even though main had not moved.
  auto ok = call("POST", "/api/repos/worktree/merge", {{"repo_path", repo.string()}, {"branch_name", "feature"}});
  EXPECT_EQ(ok.body,
            Json({{"success", true}, {"message", "Successfully merged feature"}, {"conflicts", Json::array()}}));
  EXPECT_TRUE(fs::exists(repo / "new.txt"));
  EXPECT_EQ(sandbox.git(repo, {"log", "-1", "--format=%s"}), "Merge feature\n");
}

TEST_F(WorktreeTest, ListAnswersTheMainCopyFirstAndDetachedWorktreesWithoutBranch) {
  auto repo = sandbox.init_repo("r");
  ASSERT_EQ(call("POST", "/api/worktrees", {{"repoPath", repo.string()}, {"branchName", "feature"}}).status, 200);
  auto detached = repo / ".obrik-worktrees" / "detached";
  // This worktree is added by git directly and has no branch.
  sandbox.git(repo, {"worktree", "add", "--detach", detached.string()});

  auto r = call("POST", "/api/repos/worktrees", {{"repo_path", repo.string()}});
  ASSERT_EQ(r.status, 200);
  // There are three entries: the main copy, feature and the detached worktree.
  ASSERT_EQ(r.body.size(), 3u) << r.body.dump();
  EXPECT_EQ(r.body[0]["path"], repo.string());
  EXPECT_EQ(r.body[0]["branch"], "main");
  // git orders the linked worktrees itself; find them by path.
  Json feature, detached_entry;
  for (const auto& e : r.body) {
    if (e["path"] == (repo / ".obrik-worktrees" / "feature").string()) feature = e;
    if (e["path"] == detached.string()) detached_entry = e;
  }
  EXPECT_EQ(feature["branch"], "feature");
  ASSERT_TRUE(detached_entry.is_object()) << r.body.dump();
  // The detached entry has no branch key, and its head is a full 40-character commit id.
  EXPECT_FALSE(detached_entry.contains("branch"));
  EXPECT_EQ(detached_entry["head"].get<std::string>().size(), 40u);

  auto plain = sandbox.root() / "plain";
  fs::create_directories(plain);
  // A directory that is not a repository gives an empty list, not an error.
  EXPECT_EQ(call("POST", "/api/repos/worktrees", {{"repo_path", plain.string()}}).body, Json::array());
}

}  // namespace
}  // namespace obrik::repos::testing
