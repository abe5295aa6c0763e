// A response body's path as a chain of stages, built once per response
// from its plan and framing. Each stage takes a run of bytes, treats it in
// place in the buffer and gives what it makes to the stage after it,
// holding what it must (a split escape, a tag that may still become a
// declaration, the chunk framing) until the next run or the flush at the
// body's end. The last stage's output is emitted as the block to send.
// The receive cycle feeds received bytes to the chain and does no stage's
// work itself; no stage sees a socket, so tests feed them bytes.
#pragma once

#include <cstdint>

struct stream_buffer;
struct cycle_context;

// Where a stage stands in the bytes of a run: the block is the bytes from
// out_start to end once the run is over.
struct block_cursor {
    char* out_start;  // where the processed block begins; held bytes put back in front move it
    char* p;          // next byte to process
    char* end;        // end of the block; a rewrite or a held escape moves it
};

// One run of received bytes through the chain.
struct body_run {
    stream_buffer& b;
    const cycle_context& c;
    block_cursor k;
    bool ended = false;  // the message ended inside the run, at k.p
    int result = 0;      // the receive_result of a stage that hands over its own block
};

struct body_stage;
// Takes the run of length bytes at r.k.p; self is the stage's place in
// its chain and self + 1 the next stage's. goes_on: text continues after
// the run, so what is split at its end may wait for the next one.
using stage_take = void (*)(body_run& r, const body_stage* self, int length, bool goes_on);
// The peer closed: hands over what the stage still holds; RECV_EOF when
// it holds nothing.
using stage_flush = int (*)(body_run& r);

struct body_stage {
    stage_take take = nullptr;
    stage_flush flush = nullptr;  // null: the stage holds nothing at the end
};

constexpr int BODY_CHAIN_MOST_STAGES = 3;

struct body_chain {
    body_stage stages[BODY_CHAIN_MOST_STAGES] = {};
    std::int32_t count = 0;
    // The first stage after the declaration search: the first block, which
    // the search has seen with the head, enters the chain there.
    std::int32_t after_search = 0;
    bool converts = false;  // built for a converted body
    // Hands over what a run made: the block in data, or the conversion's.
    int (*emit)(body_run& r) = nullptr;
};

// Builds b.chain for the current response from its plan and framing, and
// whether its body is being converted.
void build_body_chain(stream_buffer& b);
// Runs the count bytes received at data_length (behind held escape bytes)
// through b's chain and hands over what it emits; a receive_result.
int run_body_chain(stream_buffer& b, const cycle_context& c, int count);
// The analysed head of a response and the body bytes buffered behind it
// up to the response's end: decides whether the body is converted, builds
// the chain and hands them over, the body through the chain; a
// receive_result. *converted tells whether the body is converted.
int start_body_chain(stream_buffer& b, const cycle_context& c, bool* converted);
// Bytes buffered without an analysed head: built for them, and all of
// them handed over (translated when every byte is); a receive_result.
int hand_over_unanalysed(stream_buffer& b, const cycle_context& c);
// The last run left input the chain has not taken yet (the conversion's
// block was full): the next call goes on with it before any receive.
bool body_chain_pending(const stream_buffer& b);
int continue_body_chain(stream_buffer& b, const cycle_context& c);
// The client's connection ends now: the body's last block was sent, and
// the client's framing of it ends at the close.
bool body_chain_closes_connection(const stream_buffer& b);
// The peer closed: what the chain's stages hold goes out, the first
// stage's first; RECV_EOF when none holds anything.
int flush_body_chain(stream_buffer& b, const cycle_context& c);
