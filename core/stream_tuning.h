// How the programs ask the platform to read a file quickly.
#pragma once

#include <cstdio>

// tune_stream():
//   Gives `stream` a large static buffer, so that each read from the system
//   fetches many chunks at once and the program's own chunk-sized fread
//   calls are served from memory. The chunk size of the reads is unchanged.
//   Assumes `stream` was just opened and nothing has been read from or done
//   to it yet, and that no other tuned stream is open at the same time: all
//   tuned streams share the one buffer. If the platform declines, the
//   stream keeps its own buffering and is read just as correctly.
void tune_stream(std::FILE* stream);
