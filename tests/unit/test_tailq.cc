#include <gtest/gtest.h>

#include <vector>

#include "zel.h"

namespace {

struct item {
	int v;
	tq_link<item> list;
};
using item_s = tq_head<item, &item::list>;

std::vector<int>
walk(const item_s &h)
{
	std::vector<int> out;
	for (item *e : h)
		out.push_back(e->v);
	return out;
}

}  // namespace

TEST(TailQueue, HeadInsertTailAndRemoveAnywhere)
{
	item it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
	item_s h;

	h.init();
	EXPECT_TRUE(h.empty());
	EXPECT_EQ(h.tail(), nullptr);
	for (auto &e : it)
		h.insert_head(&e);
	EXPECT_EQ(walk(h), (std::vector<int>{3, 2, 1, 0}));
	EXPECT_EQ(h.tail(), &it[0]);

	h.remove(&it[0]);		// the tail
	EXPECT_EQ(h.tail(), &it[1]);
	h.remove(&it[3]);		// the head
	EXPECT_EQ(walk(h), (std::vector<int>{2, 1}));
	h.remove(&it[2]);
	EXPECT_EQ(h.tail(), &it[1]);
	h.remove(&it[1]);
	EXPECT_TRUE(h.empty());
	EXPECT_EQ(h.tail(), nullptr);

	// Refilled after being emptied: the head is valid again.
	h.insert_head(&it[2]);
	EXPECT_EQ(h.tail(), &it[2]);
	h.insert_head(&it[1]);
	EXPECT_EQ(walk(h), (std::vector<int>{1, 2}));
	EXPECT_EQ(h.tail(), &it[2]);
}

TEST(TailQueue, TailMovedToHeadRotates)
{
	item it[3] = {{0, {}}, {1, {}}, {2, {}}};
	item_s h;
	std::vector<int> seen;

	h.init();
	for (int i = 2; i >= 0; i--)
		h.insert_head(&it[i]);	// list 0, 1, 2
	for (int n = 0; n < 4; n++) {
		item *t = h.tail();
		h.remove(t);
		h.insert_head(t);
		seen.push_back(t->v);
	}
	EXPECT_EQ(seen, (std::vector<int>{2, 1, 0, 2}));
}

TEST(TailQueue, RangeForMayRemoveTheElementItIsGiven)
{
	item it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
	item_s h;
	std::vector<int> seen;

	h.init();
	for (auto &e : it)
		h.insert_head(&e);
	for (item *e : h) {
		seen.push_back(e->v);
		if (e->v % 2 == 1)
			h.remove(e);
	}
	EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));
	EXPECT_EQ(walk(h), (std::vector<int>{2, 0}));

	item_s empty;
	empty.init();
	for (item *e : empty)
		ADD_FAILURE() << e->v;
}
