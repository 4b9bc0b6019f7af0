/*
 * Checks how columns are allocated and released: typed pools that hand out objects from 8 MiB
 * blocks, a map from kind id to allocator function, and the LocalMemory that joins both. Objects
 * keep their address while a pool grows, and a reset or release destroys them and hands out the
 * same room again. Several tests compare addresses for this reason. The last ones ask the
 * operating system which pages are resident, to show that reserved blocks cost no physical memory
 * until used.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ColumnClassTable.h"
#include "storage/memory/LocalMemory.h"

namespace {

using namespace db;

constexpr size_t EIGHT_MIB = 8388608;

// ---- Pools ------------------------------------------------------------------------------------

TEST(MemoryPool, FullBlockRollsOverToASecondBlockAndNothingMoves) {
    using Table = ColumnStringTable;
    // The division rounds down, so a remainder too small for one more object stays unused at the
    // end of a block.
    const size_t perBlock = EIGHT_MIB / sizeof(Table);
    MemoryPool<Table> pool;
    ASSERT_EQ(pool.getBlockCount(), 1u);

    std::vector<Table*> columns;
    ColumnVector<std::string> field;
    for (size_t i = 0; i < perBlock; ++i) {
        columns.push_back(pool.alloc());
    }
    // Marks the first and last objects before the pool grows, so that their field counts show
    // afterwards that neither was moved or overwritten.
    columns.front()->addField(&field);
    columns.back()->addField(&field);
    EXPECT_EQ(pool.getBlockCount(), 1u);

    // This is allocation number `perBlock` + 1, the first that the full block cannot hold.
    Table* firstOfSecond = pool.alloc();
    EXPECT_EQ(pool.getBlockCount(), 2u);
    const auto* second = pool.getFirstBlock()->getNext();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(firstOfSecond, second->begin());
    EXPECT_EQ(pool.getFirstBlock()->begin(), columns.front());
    EXPECT_EQ(columns.back(), columns.front() + (perBlock - 1));
    EXPECT_EQ(columns.front()->getFieldCount(), 1u);
    EXPECT_EQ(columns.back()->getFieldCount(), 1u);
    EXPECT_EQ(firstOfSecond->getFieldCount(), 0u);
}

TEST(MemoryPool, AllocationsAreDistinctNewColumns) {
    MemoryPool<ColumnConst<unsigned long>> pool;
    auto* a = pool.alloc();
    // Setting a value makes the constant's size 1, so the size 0 of `b` shows that it shares no
    // state with `a`.
    a->set(5UL);
    auto* b = pool.alloc();
    EXPECT_NE(a, b);
    EXPECT_EQ(b->getKind(), 520);
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(a->size(), 1u);
}

TEST(MemoryPool, ResetHandsOutTheSameRoomAgain) {
    MemoryPool<ColumnVector<std::string>> pool;
    auto* first = pool.alloc();
    first->getRaw().assign(100, std::string(64, 's'));  // freed by reset (LeakSanitizer checks)
    // A second object makes reset() go back over more than one slot to reach the first again.
    pool.alloc();
    pool.reset();
    auto* again = pool.alloc();
    // Only the address of `first` is compared; the object it pointed to ended with the reset.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->size(), 0u);
}

// ---- Allocation by kind id --------------------------------------------------------------------

TEST(ColumnAllocatorMap, EveryKindIdGivesANewColumnOfItsClass) {
    LocalMemory memory;
    EXPECT_EQ(memory.getAllocatorMap().size(), std::size(column_table::CLASS_ROWS));
    for (const auto& row : column_table::CLASS_ROWS) {
        SCOPED_TRACE(row.typeName);
        // get() returns an allocator function, and the second pair of parentheses calls it. Each
        // call makes a new column, as the last check in the loop confirms.
        Column* column = memory.getAllocatorMap().get(row.kind)();
        ASSERT_NE(column, nullptr);
        // typeid on a dereferenced pointer gives the object's dynamic class, so a column of the
        // wrong class is caught even though both are reached through the base.
        EXPECT_EQ(typeid(*column), typeid(*row.make()));
        EXPECT_EQ(column->getKind(), row.kind);
        EXPECT_NE(memory.getAllocatorMap().get(row.kind)(), column);
    }
}

TEST(ColumnAllocatorMap, KnownKindIdsGiveTheirClasses) {
    LocalMemory memory;
    auto& map = memory.getAllocatorMap();
    EXPECT_NE(dynamic_cast<ColumnVector<unsigned long>*>(map.get(264)()), nullptr);
    Column* null = map.get(540)();
    EXPECT_NE(dynamic_cast<ColumnConst<PropertyNull>*>(null), nullptr);
    // A null constant needs no set() call: its size is 1 from the start, unlike the constant
    // number in the pool test.
    EXPECT_EQ(null->size(), 1u);
    EXPECT_NE(dynamic_cast<ColumnStringTable*>(map.get(1280)()), nullptr);
}

TEST(ColumnAllocatorMap, KindIdWithoutAClassIsOutOfRange) {
    LocalMemory memory;
    const uint16_t missing[] = {0, 265, 513, 527, 782, 1025, 1281, 0xFFFF};
    for (uint16_t kind : missing) {
        SCOPED_TRACE(kind);
        try {
            // The lookup itself throws; no allocator function is called here.
            memory.getAllocatorMap().get(kind);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            // The standard leaves this text open. It is libstdc++'s wording, so another standard
            // library may fail here while still throwing the right type.
            EXPECT_STREQ(e.what(), "unordered_map::at");
        }
    }
}

// ---- LocalMemory ------------------------------------------------------------------------------

TEST(LocalMemory, ColumnsLiveUntilTheMemoryIsDestroyedOrReleased) {
    // Element storage left in columns is freed with the memory; LeakSanitizer would report it.
    auto memory = std::make_unique<LocalMemory>();
    auto* strings = memory->alloc<ColumnVector<std::string>>();
    strings->getRaw().assign(10, std::string(100, 'x'));
    auto* lists = memory->alloc<ColumnVector<EntityList>>();
    lists->resize(3);
    lists->getRaw()[2].append({1, 2});
    // The list column allocated in between does not matter: each type has its own pool, so the two
    // string columns are neighbours.
    EXPECT_EQ(memory->alloc<ColumnVector<std::string>>(), strings + 1);

    memory->releaseAllColumns();
    EXPECT_EQ(memory->alloc<ColumnVector<std::string>>(), strings);
    // Fills a column after the release, so that destroying the memory also has to free storage
    // held in reused room.
    memory->alloc<ColumnVector<std::string>>()->getRaw().push_back(std::string(200, 'y'));
    memory.reset();
}

// Pages of [begin, begin + bytes) that are in physical memory.
size_t residentPages(const void* begin, size_t bytes) {
    // mincore needs a page-aligned start and one flag byte per page, with a partial last page
    // counted whole: 8 MiB in 4096-byte pages gives 2048 flags.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes + page - 1) / page;
    std::vector<unsigned char> flags(pages);
    if (mincore(const_cast<void*>(begin), bytes, flags.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        // Reports every page as resident, so the caller's comparison with a small number fails as
        // well.
        return pages;
    }
    size_t resident = 0;
    for (unsigned char flag : flags) {
        // Only the lowest bit of a flag tells whether the page is resident.
        resident += flag & 1;
    }
    return resident;
}

TEST(LocalMemory, ReservedBlocksAreNotCommittedUntilUsed) {
    LocalMemory memory;
    const auto* block = memory.getPool<ColumnVector<long>>().getFirstBlock();
    EXPECT_EQ(residentPages(block->begin(), EIGHT_MIB), 0u);
    const auto* tableBlock = memory.getPool<ColumnStringTable>().getFirstBlock();
    EXPECT_EQ(residentPages(tableBlock->begin(), EIGHT_MIB), 0u);

    // One small object at the start of the block touches a single page, and the rest of the block
    // stays uncommitted.
    memory.alloc<ColumnVector<long>>();
    EXPECT_EQ(residentPages(block->begin(), EIGHT_MIB), 1u);
}

size_t residentBytes() {
    // The first two numbers in statm are the total and the resident size of the process, both in
    // pages.
    std::ifstream statm("/proc/self/statm");
    size_t totalPages = 0;
    size_t residentPageCount = 0;
    statm >> totalPages >> residentPageCount;
    return residentPageCount * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(LocalMemory, ANewMemoryAddsLittleToTheResidentSet) {
    const size_t before = residentBytes();
    auto memory = std::make_unique<LocalMemory>();
    const size_t after = residentBytes();
    // The values are unsigned, so a resident set that shrank would otherwise wrap to a huge
    // growth.
    const size_t growth = after > before ? after - before : 0;
    RecordProperty("resident_growth_bytes", std::to_string(growth));
    std::printf("resident-set growth of a new LocalMemory: %zu bytes (%.1f KiB)\n", growth,
                static_cast<double>(growth) / 1024.0);
    // The bound is half of one block, so touching even a single block in full would exceed it.
    EXPECT_LT(growth, 4u * 1024 * 1024);
}

}  // namespace
