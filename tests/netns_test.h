// A test that runs in namespace A of a pair of its own (root only: skipped otherwise).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "netns.h"

namespace kelvaro::test {

class TNamespaceTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: it builds network namespaces";
        }
        FNetns = std::make_unique<TNetnsPair>();
        ASSERT_TRUE(FNetns->Ok()) << "could not build the test namespaces";
        FNetns->EnterA();
    }
    void TearDown() override { FNetns.reset(); }

    std::unique_ptr<TNetnsPair> FNetns;
};

}  // namespace kelvaro::test
