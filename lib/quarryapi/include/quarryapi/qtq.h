// Intrusive tail queue: the one list kit of the library and its programs.
#pragma once

#include <cstddef>

// Intrusive doubly linked tail queue. A link holds the next element and the
// address of the previous element's next pointer (or of the head's first);
// the head holds the first element and the address of the last next pointer.
template <typename T>
struct tq_link {
	T *next;
	T **prev;
};

template <typename T, tq_link<T> T::*Link>
struct tq_head {
	T *first;
	T **last;

	void init() { first = nullptr; last = &first; }
	bool empty() const { return first == nullptr; }
	static T *next(const T *e) { return (e->*Link).next; }

	// Range-for over the queue. The next element is read before the body
	// runs, so the body may remove (and free) the element it is given,
	// but no other.
	struct iterator {
		T *cur;
		T *nxt;

		explicit iterator(T *e) : cur(e), nxt(e != nullptr ? next(e) : nullptr) {}
		T *operator*() const { return cur; }
		iterator &operator++()
		{
			cur = nxt;
			nxt = cur != nullptr ? next(cur) : nullptr;
			return *this;
		}
		bool operator!=(const iterator &o) const { return cur != o.cur; }
	};
	iterator begin() const { return iterator(first); }
	iterator end() const { return iterator(nullptr); }

	void insert_head(T *e)
	{
		tq_link<T> &l = e->*Link;

		l.next = first;
		if (first != nullptr)
			(first->*Link).prev = &l.next;
		else
			last = &l.next;
		first = e;
		l.prev = &first;
	}

	void insert_tail(T *e)
	{
		tq_link<T> &l = e->*Link;

		l.next = nullptr;
		l.prev = last;
		*last = e;
		last = &l.next;
	}

	void remove(T *e)
	{
		tq_link<T> &l = e->*Link;

		if (l.next != nullptr)
			(l.next->*Link).prev = l.prev;
		else
			last = l.prev;
		*l.prev = l.next;
		l.next = nullptr;
		l.prev = nullptr;
	}

	// The number of elements, by a walk.
	size_t count() const
	{
		size_t n = 0;

		for (T *e = first; e != nullptr; e = next(e))
			n++;
		return n;
	}

	// The last element: `last` points at its link's `next`, the link's first
	// member, and that link's `prev` holds the address where it is stored.
	T *tail() const
	{
		if (empty())
			return nullptr;
		return *reinterpret_cast<tq_link<T> *>(last)->prev;
	}
};
