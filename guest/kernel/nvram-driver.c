// SPDX-License-Identifier: GPL-2.0
/*
 * The configuration store behind /dev/nvram, as the device's library speaks
 * to it: a table of names with text values whose value area (0x40000 bytes)
 * every process maps read-only and shared.
 *
 *   read(fd, buf, n)   buf holds a NUL-terminated name (n counts the NUL);
 *                      when the name is set, the first 4 bytes of buf become
 *                      the value's offset in the mapping (native order) and
 *                      the result is 4; otherwise -ENOENT
 *   write(fd, buf, n)  "NAME=VALUE" sets, "NAME" alone unsets; the result is
 *                      n, or -ENOSPC when the area or the table is full
 *   ioctl 16           free: the space of replaced and removed values is
 *                      reused from then on
 *   ioctl 32           dump: every pair as a NAME=VALUE line into the file
 *                      whose path the argument points to
 *
 * A record (name, NUL, value, NUL) never changes once it is in the area: a
 * new value is a new record, so the text at an offset handed out stays as it
 * was while the name keeps it, and a set with the same text keeps the record.
 * Space is reclaimed only by the free request; live records never move, so
 * the library's recovery (dump, free, load the dump again) loses nothing and
 * its pointers to current values stay good.
 *
 * Built into the guest's kernel by guest/mips-system kernel (copied into
 * drivers/char).
 */
#include <linux/bitmap.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define STORE_SIZE 0x40000
#define REQ_FREE 16
#define REQ_DUMP 32
#define GRANULE 8
#define GRANULES (STORE_SIZE / GRANULE)
/* Every name the device sets fits many times over (a few hundred). */
#define MAX_RECORDS 4096
/* A record longer than the area can never be stored. */
#define MAX_RECORD STORE_SIZE

struct record {
	u32 off; /* of the name; the value follows its NUL */
	u32 name_len;
	u32 value_len;
};

static char *area;
static unsigned long *taken; /* one bit per granule of the area */
static struct record *records;
static unsigned int nrecords;
static DEFINE_MUTEX(store_lock);

static u32 granules(size_t size)
{
	return DIV_ROUND_UP(size, GRANULE);
}

static int find(const char *name, size_t nl)
{
	unsigned int i;

	for (i = 0; i < nrecords; i++)
		if (records[i].name_len == nl && memcmp(area + records[i].off, name, nl) == 0)
			return i;
	return -1;
}

/*
 * Granule 0 is never handed out, so that no value sits at offset 0. The
 * last granule stays zero too: any offset in the map reads a terminated
 * string.
 */
static long allocate(size_t size)
{
	unsigned long first = bitmap_find_next_zero_area(taken, GRANULES - 1, 1, granules(size), 0);

	if (first + granules(size) > GRANULES - 1)
		return -ENOSPC;
	bitmap_set(taken, first, granules(size));
	return first * GRANULE;
}

static ssize_t store_set(const char *name, size_t nl, const char *value, size_t vl)
{
	int i = find(name, nl);
	size_t size = nl + vl + 2;
	long off;

	if (i >= 0) {
		const struct record *r = &records[i];

		if (r->value_len == vl && memcmp(area + r->off + nl + 1, value, vl) == 0)
			return 0;
	} else if (nrecords == MAX_RECORDS) {
		return -ENOSPC;
	}
	off = allocate(size);
	if (off < 0)
		return off;
	memset(area + off, 0, granules(size) * GRANULE);
	memcpy(area + off, name, nl);
	memcpy(area + off + nl + 1, value, vl);
	if (i < 0)
		i = nrecords++;
	/* The old record's granules stay taken until the next free request. */
	records[i] = (struct record){ .off = off, .name_len = nl, .value_len = vl };
	return 0;
}

static void store_unset(const char *name, size_t nl)
{
	int i = find(name, nl);

	if (i >= 0) {
		memmove(&records[i], &records[i + 1], (nrecords - i - 1) * sizeof(*records));
		nrecords--;
	}
}

static void store_free(void)
{
	unsigned int i;

	bitmap_zero(taken, GRANULES);
	bitmap_set(taken, 0, 1);
	for (i = 0; i < nrecords; i++)
		bitmap_set(taken, records[i].off / GRANULE, granules(records[i].name_len + records[i].value_len + 2));
}

/* A record: n bytes, exactly one NUL, at the end. */
static char *copy_text(const char __user *ubuf, size_t n)
{
	char *buf;

	if (n == 0 || n > MAX_RECORD)
		return ERR_PTR(-EINVAL);
	buf = memdup_user(ubuf, n);
	if (IS_ERR(buf))
		return buf;
	if (memchr(buf, '\0', n) != buf + n - 1) {
		kfree(buf);
		return ERR_PTR(-EINVAL);
	}
	return buf;
}

static ssize_t nvram_read(struct file *file, char __user *ubuf, size_t n, loff_t *pos)
{
	char *name = copy_text(ubuf, n);
	u32 off = 0;
	int i;

	if (IS_ERR(name))
		return PTR_ERR(name);
	mutex_lock(&store_lock);
	i = find(name, n - 1);
	if (i >= 0)
		off = records[i].off + records[i].name_len + 1;
	mutex_unlock(&store_lock);
	kfree(name);
	if (i < 0)
		return -ENOENT;
	/*
	 * The answer is 4 bytes, even for a name shorter than that: the
	 * library's lookup buffer always holds at least 50.
	 */
	if (copy_to_user(ubuf, &off, sizeof(off)))
		return -EFAULT;
	return sizeof(off);
}

static ssize_t nvram_write(struct file *file, const char __user *ubuf, size_t n, loff_t *pos)
{
	char *rec = copy_text(ubuf, n);
	char *eq;
	ssize_t r = 0;

	if (IS_ERR(rec))
		return PTR_ERR(rec);
	eq = strchr(rec, '=');
	mutex_lock(&store_lock);
	if (eq != NULL)
		r = store_set(rec, eq - rec, eq + 1, n - 1 - (eq - rec) - 1);
	else
		store_unset(rec, n - 1);
	mutex_unlock(&store_lock);
	kfree(rec);
	return r < 0 ? r : (ssize_t)n;
}

/*
 * A dump line carries only what the library's line parser reads back whole:
 * a name without blanks, CR or LF that does not start with "#", and a value
 * without CR or LF, quoted unless it holds a quote (then plain, when it
 * starts with neither a blank nor a quote). Other pairs stay in the store
 * but not in the file: a cut value would be loaded over the whole one.
 */
static bool name_dumpable(const char *s, size_t n)
{
	size_t i;

	if (n > 0 && s[0] == '#')
		return false;
	for (i = 0; i < n; i++)
		if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')
			return false;
	return true;
}

/* 2: quoted, 1: plain, 0: no line carries it. */
static int value_form(const char *v, size_t n)
{
	if (memchr(v, '\r', n) != NULL || memchr(v, '\n', n) != NULL)
		return 0;
	if (memchr(v, '"', n) == NULL)
		return 2;
	return n > 0 && (v[0] == ' ' || v[0] == '\t' || v[0] == '"') ? 0 : 1;
}

static int by_name(const void *a, const void *b)
{
	return strcmp(area + ((const struct record *)a)->off, area + ((const struct record *)b)->off);
}

/* The dump's text, sorted by name, built under the lock; written after it. */
static char *dump_text(size_t *len)
{
	struct record *sorted;
	size_t size = 1, at = 0;
	unsigned int i;
	char *text;

	mutex_lock(&store_lock);
	for (i = 0; i < nrecords; i++)
		size += records[i].name_len + records[i].value_len + 4;
	sorted = kvmalloc_array(nrecords + 1, sizeof(*sorted), GFP_KERNEL);
	text = kvmalloc(size, GFP_KERNEL);
	if (sorted == NULL || text == NULL) {
		mutex_unlock(&store_lock);
		kvfree(sorted);
		kvfree(text);
		return NULL;
	}
	memcpy(sorted, records, nrecords * sizeof(*sorted));
	sort(sorted, nrecords, sizeof(*sorted), by_name, NULL);
	for (i = 0; i < nrecords; i++) {
		const char *name = area + sorted[i].off, *value = name + sorted[i].name_len + 1;
		int form = value_form(value, sorted[i].value_len);

		if (form == 0 || !name_dumpable(name, sorted[i].name_len))
			continue;
		at += scnprintf(text + at, size - at, "%s=%s%s%s\n", name, form == 2 ? "\"" : "", value,
				form == 2 ? "\"" : "");
	}
	mutex_unlock(&store_lock);
	kvfree(sorted);
	*len = at;
	return text;
}

static int store_dump(const char __user *upath)
{
	char *path, *text;
	struct file *f;
	size_t len;
	loff_t pos = 0;
	ssize_t w;
	int r = 0;

	if (upath == NULL)
		return -EFAULT;
	path = strndup_user(upath, PATH_MAX);
	if (IS_ERR(path))
		return PTR_ERR(path);
	text = dump_text(&len);
	if (text == NULL) {
		kfree(path);
		return -ENOMEM;
	}
	/* Opened as the caller would open it: its root, its directory, its rights. */
	f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
	if (IS_ERR(f)) {
		r = PTR_ERR(f);
	} else {
		w = kernel_write(f, text, len, &pos);
		if (w < 0)
			r = w;
		else if ((size_t)w != len)
			r = -ENOSPC;
		if (r == 0)
			r = vfs_fsync(f, 0);
		filp_close(f, NULL);
	}
	kvfree(text);
	kfree(path);
	return r;
}

static long nvram_ioctl(struct file *file, unsigned int req, unsigned long arg)
{
	switch (req) {
	case REQ_FREE:
		mutex_lock(&store_lock);
		store_free();
		mutex_unlock(&store_lock);
		return 0;
	case REQ_DUMP:
		return store_dump((const char __user *)arg);
	default:
		return -ENOTTY;
	}
}

/*
 * Pages of the area come into a process as it reads them, so a process's
 * resident size counts only what it has read of the store.
 */
static vm_fault_t nvram_fault(struct vm_fault *vmf)
{
	struct page *page;

	if (vmf->pgoff >= STORE_SIZE >> PAGE_SHIFT)
		return VM_FAULT_SIGBUS;
	page = vmalloc_to_page(area + (vmf->pgoff << PAGE_SHIFT));
	get_page(page);
	vmf->page = page;
	return 0;
}

static const struct vm_operations_struct nvram_vm_ops = {
	.fault = nvram_fault,
};

static int nvram_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_WRITE)
		return -EACCES;
	if (vma->vm_pgoff + vma_pages(vma) > STORE_SIZE >> PAGE_SHIFT)
		return -EINVAL;
	vma->vm_flags &= ~VM_MAYWRITE;
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &nvram_vm_ops;
	return 0;
}

static const struct file_operations nvram_fops = {
	.owner = THIS_MODULE,
	.open = nonseekable_open,
	.llseek = no_llseek,
	.read = nvram_read,
	.write = nvram_write,
	.unlocked_ioctl = nvram_ioctl,
	.mmap = nvram_mmap,
};

static struct miscdevice nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "nvram",
	.fops = &nvram_fops,
	.mode = 0600,
};

static int __init nvram_store_init(void)
{
	int r;

	area = vmalloc_user(STORE_SIZE);
	taken = bitmap_zalloc(GRANULES, GFP_KERNEL);
	records = kvcalloc(MAX_RECORDS, sizeof(*records), GFP_KERNEL);
	if (area == NULL || taken == NULL || records == NULL) {
		r = -ENOMEM;
		goto fail;
	}
	bitmap_set(taken, 0, 1);
	r = misc_register(&nvram_dev);
	if (r == 0)
		return 0;
fail:
	kvfree(records);
	bitmap_free(taken);
	vfree(area);
	return r;
}

static void __exit nvram_store_exit(void)
{
	misc_deregister(&nvram_dev);
	kvfree(records);
	bitmap_free(taken);
	vfree(area);
}

module_init(nvram_store_init);
module_exit(nvram_store_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The device's configuration store (/dev/nvram)");
