/*
 * Collects the judged outcome of each run of one test case and prints one summary line when
 * destroyed: the case's pass or fail state, the number of runs, and a count for each outcome.
 * HasFailure reads the test that is running, so the record has to be destroyed inside that test's
 * body.
 */
#pragma once

#include "e2e/stream_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// The outcomes of one case, printed as one line when the test ends:
// "[SUITE] target=... case=... result=pass runs=N exact=N untouched=N ...".
class OutcomeRecord {
public:
    OutcomeRecord(std::string suite, std::string target, std::string name)
        : suite_(std::move(suite)), target_(std::move(target)), name_(std::move(name)) {}
    ~OutcomeRecord() {
        std::ostringstream line;
        line << "[" << suite_ << "] target=" << target_ << " case=" << name_
             << " result=" << (::testing::Test::HasFailure() ? "fail" : "pass")
             << " runs=" << outcomes_.size();
        // The counts always come in this fixed order, with zero for outcomes never added, so lines
        // from different cases line up field by field.
        for (const Outcome outcome : {Outcome::Exact, Outcome::Untouched, Outcome::Lost,
                                      Outcome::Doubled, Outcome::Misplaced}) {
            line << " " << nameOf(outcome) << "="
                 << std::count(outcomes_.begin(), outcomes_.end(), outcome);
        }
        std::cout << line.str() << std::endl;
    }
    OutcomeRecord(const OutcomeRecord&) = delete;
    OutcomeRecord& operator=(const OutcomeRecord&) = delete;
    void add(Outcome outcome) { outcomes_.push_back(outcome); }

private:
    std::string suite_;
    std::string target_;
    std::string name_;
    std::vector<Outcome> outcomes_;
};
