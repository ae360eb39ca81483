// The host's embedder: any Python callable from a list of texts to a list of vectors. It
// computes the vectors a call was not given, with the interpreter lock held, before the engine
// call that stores or searches them.
#pragma once

#include "binding.h"

#include <string>
#include <string_view>
#include <vector>

namespace norvex_python {

// The name the file records for the embedder: its `name` attribute when that is a str, else
// "module.qualname" of the callable, or of its type for an instance that has none.
std::string embedder_name(PyObject* embedder);

// One vector per text, in order: embedder(list of str). The embedder's own exceptions pass
// through unchanged; a result that is not a sequence of as many vectors as texts raises
// TypeError or ValueError saying what came back. Throws PythonError.
std::vector<std::vector<float>> embed_texts(PyObject* embedder,
                                            const std::vector<std::string_view>& texts);

}  // namespace norvex_python
