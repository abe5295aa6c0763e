// How deep the matcher may recurse. Patterns that loop over multi-character
// items recurse once per iteration; past this depth a match fails instead of
// running off a connection thread's 32768-byte stack.
#pragma once

constexpr int MATCH_DEPTH_LIMIT = 200;
