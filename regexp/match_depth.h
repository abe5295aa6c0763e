// How deep the matcher may recurse. Patterns that loop over multi-character
// items recurse once per iteration; past this depth a match fails instead of
// running off a connection thread's 32768-byte stack. Measured frames: at most
// 48 bytes a level when optimised (the walk reaches its recursive helpers by
// tail calls), close to 200 bytes unoptimised; either way the deepest match
// stays below 20 KiB of stack, thread control block and TLS included.
#pragma once

#ifdef __OPTIMIZE__
constexpr int MATCH_DEPTH_LIMIT = 200;
#else
constexpr int MATCH_DEPTH_LIMIT = 64;
#endif
