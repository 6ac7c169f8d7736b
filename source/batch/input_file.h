// The inputs a batch names on its command line, the template and the
// device table, read whole into memory, up to a limit.
#ifndef VELMORA_BATCH_INPUT_FILE_H
#define VELMORA_BATCH_INPUT_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/message_sink.h"

// The largest template read: far beyond any profile document, and small
// enough that a mistaken input (/dev/zero, an endless pipe) is refused
// before it takes the machine's memory.
constexpr std::size_t MAX_TEMPLATE_BYTES = std::size_t(256) << 20;

// The largest template a cell of the device table names, and the largest
// file the XML loader reads in a batch (a schema, an include, an import, a
// redefine, a DTD, an entity): the table names places that more people can
// choose than the command line, and every row reads them (a sparse schema of
// gigabytes must cost nothing).
constexpr std::size_t MAX_CELL_TEMPLATE_BYTES = std::size_t(16) << 20;
constexpr std::size_t MAX_BATCH_LOADED_BYTES = std::size_t(16) << 20;

enum class INPUT_READ {
    OK,         // all of it is in the string
    FAILED,     // it cannot be opened or read, or may not be read (after the message)
    TOO_LARGE,  // it holds more than the limit: the limit and one byte more were read, no more
};

// Reads the file named pcPath (a file, a pipe, /dev/stdin) into *psContent,
// at most uiMax bytes. Secret files and the kernel's process and system
// files are refused (their bytes could reach the messages). Messages go to
// the sink. With pstOpened, what was opened is described there (fstat of
// its descriptor; all zero when that fails), whatever the result once it
// was opened.
INPUT_READ eReadInputFile(MESSAGE_SINK& sink, const char* pcPath, std::size_t uiMax, std::string* psContent,
                          struct stat* pstOpened = nullptr);

// The same for a file opened already (iFd, named pcPath in the messages),
// read from where it is; the descriptor stays open.
INPUT_READ eReadOpenInput(MESSAGE_SINK& sink, int iFd, const char* pcPath, std::size_t uiMax, std::string* psContent);

#endif
