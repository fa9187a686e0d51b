// A fixture whose test runs in an engine home of its own: a new folder under
// the temporary directory, named by the test, made the engine's home for the
// test with a session in it, and removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"

namespace krvtest {

class FreshHomeTest : public ::testing::Test {
protected:
    explicit FreshHomeTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        saved_ = krv::Util::HOME_DIR;
        home_ = (fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        fs::remove_all(home_);
        fs::create_directories(home_);
        krv::Util::HOME_DIR = home_;
        session_ = krv::KalveroLib::createSession();
    }
    void TearDown() override {
        krv::Util::HOME_DIR = saved_;
        std::filesystem::remove_all(home_);
    }

    std::string home_;
    std::string saved_;
    krv::SmartPointer<krv::Session> session_;

private:
    std::string prefix_;
};

}  // namespace krvtest
