#pragma once
// Everything a file that declares records' readers and writers needs.
#include "platform/json/object_writer.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record_reader.hpp"
#include "platform/json/tagged.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"
