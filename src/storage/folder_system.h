// What the picture folder does the system's own way. Each call that fails returns an errno value.
#pragma once

#include <cstddef>

#include "storage/picture_folder.h"

#ifdef _WIN32
using TempFile = void*;  // HANDLE
#else
using TempFile = int;
#endif

// Creates the folder when missing, opens and checks it. Prints why it is not usable.
bool open_folder(PictureFolder& folder, const char* path);
void close_folder(PictureFolder& folder);

// Removes the temporary files of runs killed while writing, and never one a run is writing: a
// writer holds its file from creation to rename in a way the sweep cannot get past.
void remove_leftovers(const PictureFolder& folder);

// A new file named `temp`, held that way. EEXIST: try another name.
int create_temp_file(const PictureFolder& folder, const char* temp, TempFile& file);
// Written whole and flushed to the disk.
int write_and_flush(TempFile file, const unsigned char* bytes, std::size_t size);
// Replaces `name` without following a link planted there.
int rename_into_place(const PictureFolder& folder, TempFile file, const char* temp, const char* name);
// So that the rename outlives a power cut.
int flush_folder(const PictureFolder& folder);
void discard_temp_file(const PictureFolder& folder, TempFile file, const char* temp);
int close_temp_file(TempFile file);
