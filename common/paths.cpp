#include "paths.h"

#include <cstdlib>

std::string fixed_path(const char *path)
{
    const char *root = std::getenv("QUORIN_ROOT");
    if (root == nullptr || root[0] == '\0')
        return path;
    return std::string(root) + path;
}
