// The result limit's count: one query's budget, and budgets that share one limit (the queries of
// one read running at once on several clients).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_results/ResultBudget.h"

namespace {

using net::proto::ResultBudget;
using net::proto::SharedResultLimit;

// One charge of a budget: which budget (of two sharing a limit of 100 bytes), how many bytes,
// and the total the refusal names (nullopt: the charge is accepted).
struct Charge {
    size_t budget;
    uint64_t bytes;
    std::optional<uint64_t> refusedAt;
};

struct SharedCase {
    const char* name;
    std::vector<Charge> charges;
    uint64_t usedAtEnd;
};

const SharedCase SHARED_CASES[] = {
    {"each within, together within", {{0, 40, {}}, {1, 60, {}}}, 100},
    {"each within, together beyond", {{0, 60, {}}, {1, 41, 101}}, 60},
    {"a refused charge counts nothing", {{0, 90, {}}, {1, 20, 110}, {1, 10, {}}}, 100},
    {"one budget alone to the limit", {{1, 100, {}}, {0, 1, 101}}, 100},
    {"a count beyond any memory", {{0, 1, {}}, {1, UINT64_MAX, UINT64_MAX}}, 1},
};

TEST(ResultBudgetTest, BudgetsSharingALimitCountTogether) {
    for (const SharedCase& test : SHARED_CASES) {
        SCOPED_TRACE(test.name);
        auto shared = std::make_shared<SharedResultLimit>(100);
        ResultBudget budgets[] = {ResultBudget(shared), ResultBudget(shared)};
        for (const Charge& charge : test.charges) {
            if (!charge.refusedAt) {
                EXPECT_NO_THROW(budgets[charge.budget].charge(charge.bytes));
                continue;
            }
            try {
                budgets[charge.budget].charge(charge.bytes);
                ADD_FAILURE() << "a charge of " << charge.bytes << " bytes was accepted";
            } catch (const QuorixException& e) {
                EXPECT_EQ(e.kind(), ErrorKind::ResultTooLarge);
                EXPECT_EQ(std::string(e.what()),
                          "Result too large: " + std::to_string(*charge.refusedAt) +
                              " bytes would exceed the limit of 100 bytes set by "
                              "set_max_result_bytes()");
            }
        }
        EXPECT_EQ(shared->used(), test.usedAtEnd);
        EXPECT_EQ(budgets[0].used() + budgets[1].used(), test.usedAtEnd);
    }
}

TEST(ResultBudgetTest, RequireRoomSeesWhatTheOtherBudgetsHold) {
    auto shared = std::make_shared<SharedResultLimit>(100);
    ResultBudget first(shared);
    ResultBudget second(shared);
    first.charge(70);
    EXPECT_NO_THROW(second.requireRoom(30));
    EXPECT_THROW(second.requireRoom(31), QuorixException);
    EXPECT_EQ(shared->used(), 70U);  // requireRoom counts nothing
}

TEST(ResultBudgetTest, ThreadsChargingOneLimitNeverPassIt) {
    // Each thread charges until refused: however their charges interleave, the limit is filled
    // exactly (every charge is 1 byte) and never passed.
    constexpr uint64_t LIMIT = 200000;
    auto shared = std::make_shared<SharedResultLimit>(LIMIT);
    std::vector<uint64_t> accepted(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < accepted.size(); ++t) {
        threads.emplace_back([&shared, &accepted, t] {
            ResultBudget budget(shared);
            try {
                for (;;) {
                    budget.charge(1);
                    ++accepted[t];
                }
            } catch (const QuorixException&) {
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    uint64_t total = 0;
    for (uint64_t count : accepted) {
        total += count;
    }
    EXPECT_EQ(total, LIMIT);
    EXPECT_EQ(shared->used(), LIMIT);
}

TEST(ResultBudgetTest, AnUnsharedBudgetCountsAlone) {
    ResultBudget one(std::optional<uint64_t> {100});
    ResultBudget other(std::optional<uint64_t> {100});
    one.charge(100);
    EXPECT_NO_THROW(other.charge(100));
    EXPECT_THROW(one.charge(1), QuorixException);
}

}  // namespace
