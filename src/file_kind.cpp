// What kind of entry a path names, so that the R layer can refuse a folder,
// a device or a FIFO before it opens one (opening a FIFO blocks until a
// writer comes, and a device is no place to replace by a rename).
#include <Rcpp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// stat() follows symbolic links: a link to a regular file counts as one.
std::string FileKind(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    // A path through something that is not a folder names nothing either.
    if (errno == ENOENT || errno == ENOTDIR) return "missing";
    return std::string("unreachable (") + std::strerror(errno) + ")";
  }
  if (S_ISREG(info.st_mode)) return "regular file";
  if (S_ISDIR(info.st_mode)) return "folder";
#ifdef S_ISFIFO
  if (S_ISFIFO(info.st_mode)) return "FIFO";
#endif
#ifdef S_ISCHR
  if (S_ISCHR(info.st_mode)) return "character device";
#endif
#ifdef S_ISBLK
  if (S_ISBLK(info.st_mode)) return "block device";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(info.st_mode)) return "socket";
#endif
  return "special file";
}

}  // namespace

extern "C" SEXP _zentrovaKit_FileKind(SEXP pathSEXP) {
  BEGIN_RCPP
  if (TYPEOF(pathSEXP) != STRSXP || XLENGTH(pathSEXP) != 1 ||
      STRING_ELT(pathSEXP, 0) == NA_STRING) {
    throw std::invalid_argument("path must be a single string");
  }
  const char* path = Rf_translateChar(STRING_ELT(pathSEXP, 0));
  return Rcpp::wrap(FileKind(path));
  END_RCPP
}
