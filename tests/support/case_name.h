// The test name of a parameterised case whose table row has a `name`: pass
// `CaseName()` as the last argument of INSTANTIATE_TEST_SUITE_P, so a failing
// row reads as its name in the output and in CI history.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velmo::testing {

struct CaseName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return std::string(row.param.name);
    }
};

}  // namespace velmo::testing
