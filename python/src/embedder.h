// The host's embedder: any Python callable from a list of texts to a list of vectors. It
// computes the vectors a call was not given, with the interpreter lock held, before the engine
// call that stores or searches them.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace norvex_python {

// The name the file records for the embedder: its `name` attribute when that is a non-empty
// str, else "module.qualname" of the callable, or of its type for an instance that has none.
std::string embedder_name(nb::handle embedder);

// One vector per text, in order: embedder(list of str). The embedder's own exceptions pass
// through unchanged; a result that is not a sequence of as many vectors as texts raises
// TypeError or ValueError saying what came back. Throws nb::python_error.
std::vector<std::vector<float>> embed_texts(nb::handle embedder,
                                            const std::vector<std::string_view>& texts);

}  // namespace norvex_python
