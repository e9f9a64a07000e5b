#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a build says it is (cmake/version.cmake), on a throwaway repository
# holding the files that decide it: a commit that is not the release names
# itself, 1.1.0+git.<12 hex digits>, in a clone and in its tarball alike;
# the commit tagged v<project version> says that version and no more, and
# so does its tarball; a tarball of one commit says the same from any clone
# and branch; a tree that is neither clone nor tarball says +unknown.
#   version_test.sh SOURCE_TREE
set -euo pipefail
source_tree=$1
command -v git >/dev/null || { echo "SKIPPED: git is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@invalid GIT_COMMITTER_NAME=test \
  GIT_COMMITTER_EMAIL=test@invalid GIT_CONFIG_NOSYSTEM=1 HOME=$work
fail() {
  echo "FAILED: $*"
  exit 1
}

# What git archive fills in. In a clone it is cmake/source-commit itself;
# in a tarball that file holds its commit already, and this is put back.
template='$Format:%H %(describe:tags,match=v[0-9]*)$'
if grep -qF '$Format:' "$source_tree/cmake/source-commit"; then
  [ "$(cat "$source_tree/cmake/source-commit")" = "$template" ] ||
    fail "cmake/source-commit is not the template this test knows: $(cat "$source_tree/cmake/source-commit")"
fi

repo=$work/repo
mkdir -p "$repo/cmake"
cp "$source_tree/CMakeLists.txt" "$source_tree/.gitattributes" "$repo/"
cp "$source_tree/cmake/version.cmake" "$repo/cmake/"
printf '%s\n' "$template" >"$repo/cmake/source-commit"
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" commit -q -m first
project=$(sed -n 's/^project(relinx VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ -n "$project" ] || fail "no project version in CMakeLists.txt"

version_of() {  # tree
  (cd "$1" && cmake -P cmake/version.cmake)
}
tarball_version() {  # clone, commit
  rm -rf "$work/unpacked"
  mkdir "$work/unpacked"
  git -C "$1" archive --format=tar "$2" | tar -x -C "$work/unpacked"
  version_of "$work/unpacked"
}
expect() {  # what, got, wanted
  [ "$2" = "$3" ] || fail "$1: $2, not $3"
  echo "$1: $2"
}

first=$(git -C "$repo" rev-parse HEAD)
snapshot=$project+git.${first:0:12}
expect "a commit that is not the release" "$(version_of "$repo")" "$snapshot"
expect "its tarball" "$(tarball_version "$repo" HEAD)" "$snapshot"

# Another clone, on another branch, the commit checked out detached: the
# same tarball, byte for byte, where the version is written.
git clone -q "$repo" "$work/other"
git -C "$work/other" checkout -q -b elsewhere
git -C "$work/other" checkout -q --detach "$first"
cmp <(git -C "$repo" archive HEAD cmake/source-commit) \
  <(git -C "$work/other" archive HEAD cmake/source-commit) ||
  fail "cmake/source-commit differs between two clones of one commit"

git -C "$repo" tag "v$project"
expect "the commit tagged v$project" "$(version_of "$repo")" "$project"
expect "its tarball" "$(tarball_version "$repo" HEAD)" "$project"
git -C "$repo" tag -d "v$project" >/dev/null
git -C "$repo" tag -a -m release "v$project"
expect "the same, with an annotated tag" "$(version_of "$repo")" "$project"
expect "its tarball" "$(tarball_version "$repo" "v$project")" "$project"

# A tag of another version, or a commit after the tag, is no release.
git -C "$repo" commit -q --allow-empty -m second
second=$(git -C "$repo" rev-parse HEAD)
git -C "$repo" tag v0.9.0
expect "a commit after the release" "$(version_of "$repo")" "$project+git.${second:0:12}"
expect "its tarball" "$(tarball_version "$repo" HEAD)" "$project+git.${second:0:12}"

mkdir -p "$work/copy/cmake"
cp "$repo/CMakeLists.txt" "$work/copy/"
cp "$source_tree/cmake/version.cmake" "$repo/cmake/source-commit" "$work/copy/cmake/"
expect "a copied tree, neither clone nor tarball" "$(version_of "$work/copy")" "$project+unknown"
