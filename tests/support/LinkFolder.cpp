#include "tests/support/LinkFolder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

LinkFolder::LinkFolder()
{
    char tmpl[] = "/tmp/brixel-links-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

LinkFolder::~LinkFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void PointAt(const std::string& link, const std::string& target)
{
    const std::string fresh = link + ".new";
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0) << fresh;
    ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0) << link;
}
