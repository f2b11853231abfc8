#pragma once
// Settings of the C library's memory allocator for the whole process.

namespace korvale {

// Caps glibc's malloc arenas at two. glibc gives each new allocating thread
// an arena of its own, up to eight per core, and an arena keeps the memory it
// once held; after a burst of large requests served on many threads the
// process would stay gigabytes large. Call first thing in main, before any
// thread starts.
void limit_allocator_arenas();

// Hands the free memory that the allocator still holds back to the system;
// worth its cost only after a large input was read and let go.
void release_free_memory();

}  // namespace korvale
