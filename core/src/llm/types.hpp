#pragma once
// The conversation records of module llm::types: messages and content
// blocks, tool definitions and calls, token usage, responses and the items of
// a streamed response.
#include "llm/content_block.hpp"
#include "llm/message.hpp"
#include "llm/response.hpp"
#include "llm/stream_event.hpp"
