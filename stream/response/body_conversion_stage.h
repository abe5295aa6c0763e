// The receive cycle's stages for a converted response: its body data
// (de-chunked, counted or up to the close) goes through the decoder, the
// source text step and the conversion into the conversion's output
// buffer, which is handed over re-framed. The bytes taken from data are
// dropped as every handed-over block is (handed_length).
#pragma once

#include "stream/cycle_context.h"
#include "stream/stream_buffer.h"

// What start_converted_response gives when the response is not converted.
constexpr int NOT_CONVERTED = -2;

// Stage V, once the header (and META) analysis is over: decides whether
// the response is converted (and makes the plan pass text that must pass
// as it is); when it is, re-frames its head and hands over the
// first block. NOT_CONVERTED, or a receive_result.
int start_converted_response(stream_buffer& b, const cycle_context& c);
// The page the body is read in changed after its conversion began (a
// declaration found late): what follows is converted from that page.
void follow_conversion_page(stream_buffer& b);
// A converted response is being handed over.
bool conversion_active(const stream_buffer& b);
// Stage III of a converted response: count bytes received at data_length.
int convert_received(stream_buffer& b, const cycle_context& c, int count);
// The last block did not take all its input (the output was full): the
// next call goes on with it before any new receive.
bool conversion_pending(const stream_buffer& b);
int continue_conversion(stream_buffer& b, const cycle_context& c);
// The upstream host closed during a converted response: what the
// conversion still holds goes out, and the body ends.
int finish_conversion_at_close(stream_buffer& b);
// The client's connection ends now: its last converted block was sent.
bool conversion_closes_connection(const stream_buffer& b);
