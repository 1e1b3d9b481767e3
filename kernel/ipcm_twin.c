// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The ipcm driver's twin: the driver's four nodes in a real kernel, served
 * by one process in user space.
 *
 * /dev/ipcm_core, /dev/ipcm, /dev/ipcm_sys and /dev/ipcm_anon take what a
 * program asks of the driver; the module hands each open, request, write
 * and release to the server holding /dev/ipcm_twin and gives the caller
 * the server's answer. Descriptors for the program arrive from the server
 * as packets for an open file's receive queue, which 8-byte reads take and
 * poll, select and epoll watch. The kernel keeps its own rules for the open
 * files: a descriptor copied by dup or inherited across fork or exec shares
 * one, the release runs when the last is closed, O_NONBLOCK (and FIONBIO)
 * is the file's flag. See ipcm_twin.h for the protocol.
 *
 * The companion core's window is a region of physical memory reserved at
 * boot (memmap=) that programs and the server both map through /dev/mem;
 * the module only reports where it lies, and never maps it itself (a
 * write-back mapping here would make the program's uncached one fail).
 */
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "ipcm_driver.h"
#include "ipcm_twin.h"

/* What one read or write of the driver moves. */
#define IPCM_DESC_BYTES 8

static unsigned long region_base = 0x30000000;
module_param(region_base, ulong, 0444);
MODULE_PARM_DESC(region_base, "physical address of the reserved window region");

static unsigned long region_size = 0x01000000;
module_param(region_size, ulong, 0444);
MODULE_PARM_DESC(region_size, "size in bytes of the reserved window region");

static unsigned int queue_max = 65536;
module_param(queue_max, uint, 0644);
MODULE_PARM_DESC(queue_max, "packets an open file's receive queue holds at most");

/* One packet of an open file's receive queue. */
struct twin_pkt {
	struct list_head link;
	u32 op; /* IPCM_TWIN_POST, _FAULT or _SKIP */
	s32 err;
	u32 len;
	u8 data[IPCM_TWIN_DATA];
};

/* The state of one open file on a node. */
struct twin_file {
	u32 id;
	u32 node;
	u64 gen; /* the server it was opened under */
	struct mutex read_lock; /* one reader takes the head at a time */
	spinlock_t lock; /* guards the queue and the counts */
	struct list_head queue;
	u32 queued; /* packets in the queue */
	u32 ready; /* ... of which a read returns (not skipped) */
	bool hung;
	wait_queue_head_t wait;
	struct fasync_struct *async; /* O_ASYNC: SIGIO when a packet arrives */
};

/* A call waiting for its answer, or a notice waiting to be read. */
struct twin_call {
	struct list_head link;
	struct ipcm_twin_req req;
	struct ipcm_twin_ans ans;
	struct completion done;
	bool answered;
	bool notice; /* freed once read; nobody waits */
};

/*
 * twin_lock guards the server, the call lists, the file table and a file's
 * generation and hung flag as the server changes them. A file's queue has
 * its own spinlock, taken inside twin_lock where both are held.
 */
static DEFINE_MUTEX(twin_lock);
static struct file *twin_server;
static u64 twin_gen;
static u32 twin_seq;
static LIST_HEAD(twin_to_send); /* calls and notices the server has not read */
static LIST_HEAD(twin_in_flight); /* calls read, not answered */
static DEFINE_IDR(twin_files);
static DECLARE_WAIT_QUEUE_HEAD(twin_server_wait);

struct twin_node {
	struct miscdevice misc;
	u32 index;
};

static void twin_req_init(struct ipcm_twin_req *r, u32 op, const struct twin_file *tf)
{
	memset(r, 0, sizeof(*r));
	r->op = op;
	r->file = tf->id;
	r->node = tf->node;
	r->pid = task_pid_nr(current);
	r->tgid = task_tgid_nr(current);
}

/* Queues a call and waits for its answer: 0 with c->ans filled, or -errno
 * when there is no server or the caller was killed while waiting. */
static int twin_call(struct twin_file *tf, struct twin_call *c)
{
	init_completion(&c->done);
	c->answered = false;
	c->notice = false;
	mutex_lock(&twin_lock);
	if (!twin_server || (tf && (tf->hung || tf->gen != twin_gen))) {
		mutex_unlock(&twin_lock);
		return tf ? -EIO : -ENODEV;
	}
	twin_seq = twin_seq + 1 ? twin_seq + 1 : 1;
	c->req.seq = twin_seq;
	list_add_tail(&c->link, &twin_to_send);
	mutex_unlock(&twin_lock);
	wake_up_interruptible(&twin_server_wait);

	if (wait_for_completion_killable(&c->done)) {
		mutex_lock(&twin_lock);
		if (!c->answered) {
			list_del(&c->link);
			mutex_unlock(&twin_lock);
			return -EINTR;
		}
		mutex_unlock(&twin_lock);
	}
	return 0;
}

/* Queues a notice; lost only when memory or the server is. */
static void twin_notice(const struct twin_file *tf, u32 op, u64 len)
{
	struct twin_call *c = kzalloc(sizeof(*c), GFP_KERNEL);

	if (!c)
		return;
	twin_req_init(&c->req, op, tf);
	c->req.len = len;
	c->notice = true;
	mutex_lock(&twin_lock);
	if (!twin_server || tf->gen != twin_gen) {
		mutex_unlock(&twin_lock);
		kfree(c);
		return;
	}
	list_add_tail(&c->link, &twin_to_send);
	mutex_unlock(&twin_lock);
	wake_up_interruptible(&twin_server_wait);
}

/*
 * The result of an answer as a system call returns it. A system call fails
 * with -1 and an errno, nothing else: a result of -1 carries its errno, and
 * any other negative result is an errno itself (a driver's -EBUSY).
 */
static long twin_result(const struct ipcm_twin_ans *a)
{
	if (a->result >= 0)
		return (long)a->result;
	if (a->result < -1 && a->result >= -MAX_ERRNO)
		return (long)a->result;
	return a->err > 0 ? -a->err : -EIO;
}

/* ---- The driver's nodes ---------------------------------------------- */

static void twin_file_free(struct twin_file *tf)
{
	struct twin_pkt *p, *n;

	list_for_each_entry_safe(p, n, &tf->queue, link)
		kfree(p);
	kfree(tf);
}

static int node_open(struct inode *inode, struct file *f)
{
	struct twin_node *node = container_of(f->private_data, struct twin_node, misc);
	struct twin_call *c;
	struct twin_file *tf;
	long r;
	int id;

	tf = kzalloc(sizeof(*tf), GFP_KERNEL);
	c = kzalloc(sizeof(*c), GFP_KERNEL);
	if (!tf || !c) {
		kfree(tf);
		kfree(c);
		return -ENOMEM;
	}
	tf->node = node->index;
	mutex_init(&tf->read_lock);
	spin_lock_init(&tf->lock);
	INIT_LIST_HEAD(&tf->queue);
	init_waitqueue_head(&tf->wait);

	mutex_lock(&twin_lock);
	if (!twin_server) {
		mutex_unlock(&twin_lock);
		kfree(tf);
		kfree(c);
		return -ENODEV;
	}
	id = idr_alloc_cyclic(&twin_files, tf, 1, INT_MAX, GFP_KERNEL);
	tf->id = id;
	tf->gen = twin_gen;
	mutex_unlock(&twin_lock);
	if (id < 0) {
		kfree(tf);
		kfree(c);
		return id;
	}

	twin_req_init(&c->req, IPCM_TWIN_OPEN, tf);
	c->req.arg = f->f_flags;
	r = twin_call(tf, c);
	if (!r)
		r = twin_result(&c->ans);
	kfree(c);
	if (r < 0) {
		/* Not open: the server forgets what it may have kept. */
		if (r != -EIO && r != -ENODEV)
			twin_notice(tf, IPCM_TWIN_RELEASE, 0);
		mutex_lock(&twin_lock);
		idr_remove(&twin_files, tf->id);
		mutex_unlock(&twin_lock);
		twin_file_free(tf);
		return (int)r;
	}
	f->private_data = tf;
	return stream_open(inode, f);
}

static int node_release(struct inode *inode, struct file *f)
{
	struct twin_file *tf = f->private_data;

	twin_notice(tf, IPCM_TWIN_RELEASE, 0);
	mutex_lock(&twin_lock);
	idr_remove(&twin_files, tf->id);
	mutex_unlock(&twin_lock);
	twin_file_free(tf);
	return 0;
}

/* Takes the skipped packets off the head of the queue; their count. */
static u32 node_drop_skips(struct twin_file *tf)
{
	struct twin_pkt *p;
	u32 n = 0;

	spin_lock(&tf->lock);
	while ((p = list_first_entry_or_null(&tf->queue, struct twin_pkt, link)) &&
	       p->op == IPCM_TWIN_SKIP) {
		list_del(&p->link);
		tf->queued--;
		kfree(p);
		n++;
	}
	spin_unlock(&tf->lock);
	return n;
}

static bool node_readable(struct twin_file *tf)
{
	bool r;

	spin_lock(&tf->lock);
	r = tf->ready || tf->hung;
	spin_unlock(&tf->lock);
	return r;
}

static ssize_t node_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	struct twin_file *tf = f->private_data;
	struct twin_pkt *p;
	ssize_t r;
	u32 skipped;
	bool hung;

	/* One whole descriptor at least, whatever is queued. */
	if (count < IPCM_DESC_BYTES)
		return -EINVAL;
	if (mutex_lock_interruptible(&tf->read_lock))
		return -ERESTARTSYS;
	for (;;) {
		skipped = node_drop_skips(tf);
		while (skipped--)
			twin_notice(tf, IPCM_TWIN_TAKEN, ktime_get_ns());
		spin_lock(&tf->lock);
		p = list_first_entry_or_null(&tf->queue, struct twin_pkt, link);
		hung = tf->hung;
		spin_unlock(&tf->lock);
		if (p && p->op != IPCM_TWIN_SKIP)
			break;
		if (p)
			continue;
		if (hung) {
			r = 0;
			goto out;
		}
		if (f->f_flags & O_NONBLOCK) {
			r = -EAGAIN;
			goto out;
		}
		mutex_unlock(&tf->read_lock);
		if (wait_event_interruptible(tf->wait, node_readable(tf)))
			return -ERESTARTSYS;
		if (mutex_lock_interruptible(&tf->read_lock))
			return -ERESTARTSYS;
	}

	/* Only this reader takes the head off: it stays while it is copied. */
	if (p->op == IPCM_TWIN_FAULT) {
		r = p->err > 0 ? -p->err : -EIO;
	} else {
		r = min_t(size_t, count, p->len);
		if (r && copy_to_user(buf, p->data, r))
			r = -EFAULT;
	}
	spin_lock(&tf->lock);
	list_del(&p->link);
	tf->queued--;
	tf->ready--;
	spin_unlock(&tf->lock);
	kfree(p);
	twin_notice(tf, IPCM_TWIN_TAKEN, ktime_get_ns());
out:
	mutex_unlock(&tf->read_lock);
	return r;
}

static int node_fasync(int fd, struct file *f, int on)
{
	struct twin_file *tf = f->private_data;

	return fasync_helper(fd, f, on, &tf->async);
}

static ssize_t node_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	struct twin_file *tf = f->private_data;
	struct twin_call *c = kzalloc(sizeof(*c), GFP_KERNEL);
	long r;

	if (!c)
		return -ENOMEM;
	twin_req_init(&c->req, IPCM_TWIN_WRITE, tf);
	c->req.len = count;
	c->req.size = min_t(size_t, count, IPCM_TWIN_DATA);
	if (copy_from_user(c->req.data, buf, c->req.size)) {
		c->req.size = 0;
		c->req.flags |= IPCM_TWIN_NOBUF;
	}
	r = twin_call(tf, c);
	if (!r)
		r = twin_result(&c->ans);
	kfree(c);
	return r;
}

static long node_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct twin_file *tf = f->private_data;
	void __user *argp = (void __user *)arg;
	u32 size = _IOC_SIZE(cmd);
	struct twin_call *c;
	long r;

	/* No request of the driver carries more. */
	if (size > IPCM_TWIN_DATA)
		return -ENOTTY;
	c = kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	twin_req_init(&c->req, IPCM_TWIN_IOCTL, tf);
	c->req.code = cmd;
	c->req.arg = (u32)arg;
	c->req.size = size;
	if (size && (_IOC_DIR(cmd) & _IOC_WRITE) && copy_from_user(c->req.data, argp, size))
		c->req.flags |= IPCM_TWIN_NOBUF;
	if (size && !argp)
		c->req.flags |= IPCM_TWIN_NOBUF;
	r = twin_call(tf, c);
	if (!r)
		r = twin_result(&c->ans);
	if (r >= 0 && size && (_IOC_DIR(cmd) & _IOC_READ) &&
	    copy_to_user(argp, c->ans.data, size))
		r = -EFAULT;
	kfree(c);
	return r;
}

static __poll_t node_poll(struct file *f, poll_table *pt)
{
	struct twin_file *tf = f->private_data;
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(f, &tf->wait, pt);
	spin_lock(&tf->lock);
	if (tf->ready)
		mask |= EPOLLIN | EPOLLRDNORM;
	if (tf->hung)
		mask |= EPOLLIN | EPOLLRDNORM | EPOLLHUP;
	spin_unlock(&tf->lock);
	return mask;
}

static const struct file_operations node_fops = {
	.owner = THIS_MODULE,
	.open = node_open,
	.release = node_release,
	.read = node_read,
	.write = node_write,
	.unlocked_ioctl = node_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.poll = node_poll,
	.fasync = node_fasync,
	.llseek = no_llseek,
};

/* ---- The server's node ----------------------------------------------- */

/* With twin_lock held: the files of the server that went away. */
static void twin_hang_all(void)
{
	struct twin_file *tf;
	int id;

	idr_for_each_entry(&twin_files, tf, id) {
		spin_lock(&tf->lock);
		tf->hung = true;
		spin_unlock(&tf->lock);
		wake_up_interruptible(&tf->wait);
	}
}

/* With twin_lock held: every call ends without an answer. */
static void twin_fail_calls(void)
{
	struct twin_call *c, *n;
	struct list_head *lists[] = { &twin_to_send, &twin_in_flight };
	int i;

	for (i = 0; i < ARRAY_SIZE(lists); i++) {
		list_for_each_entry_safe(c, n, lists[i], link) {
			list_del(&c->link);
			if (c->notice) {
				kfree(c);
				continue;
			}
			c->ans.result = -1;
			c->ans.err = c->req.op == IPCM_TWIN_OPEN ? ENODEV : EIO;
			c->answered = true;
			complete(&c->done);
		}
	}
}

static int server_open(struct inode *inode, struct file *f)
{
	mutex_lock(&twin_lock);
	if (twin_server) {
		mutex_unlock(&twin_lock);
		return -EBUSY;
	}
	twin_server = f;
	twin_gen++;
	/* What an earlier server left open is not this one's. */
	twin_hang_all();
	mutex_unlock(&twin_lock);
	return stream_open(inode, f);
}

static int server_release(struct inode *inode, struct file *f)
{
	mutex_lock(&twin_lock);
	twin_server = NULL;
	twin_fail_calls();
	twin_hang_all();
	mutex_unlock(&twin_lock);
	return 0;
}

static bool server_has_work(void)
{
	bool r;

	mutex_lock(&twin_lock);
	r = !list_empty(&twin_to_send);
	mutex_unlock(&twin_lock);
	return r;
}

/* Whole records, as many as fit; blocks for the first unless O_NONBLOCK. */
static ssize_t server_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	const size_t rec = sizeof(struct ipcm_twin_req);
	struct twin_call *c;
	size_t done = 0;
	int err;

	if (count < rec)
		return -EINVAL;
	for (;;) {
		mutex_lock(&twin_lock);
		while (done + rec <= count &&
		       (c = list_first_entry_or_null(&twin_to_send, struct twin_call, link))) {
			if (copy_to_user(buf + done, &c->req, rec)) {
				mutex_unlock(&twin_lock);
				return done ? (ssize_t)done : -EFAULT;
			}
			done += rec;
			list_del(&c->link);
			if (c->notice)
				kfree(c);
			else
				list_add_tail(&c->link, &twin_in_flight);
		}
		mutex_unlock(&twin_lock);
		if (done)
			return done;
		if (f->f_flags & O_NONBLOCK)
			return -EAGAIN;
		err = wait_event_interruptible(twin_server_wait, server_has_work());
		if (err)
			return err;
	}
}

/* With twin_lock held: one record of the server. */
static int server_take(const struct ipcm_twin_ans *a)
{
	struct twin_file *tf;
	struct twin_call *c;
	struct twin_pkt *p;

	switch (a->op) {
	case IPCM_TWIN_ANSWER:
		list_for_each_entry(c, &twin_in_flight, link) {
			if (c->req.seq != a->seq)
				continue;
			list_del(&c->link);
			c->ans = *a;
			c->answered = true;
			complete(&c->done);
			return 0;
		}
		return 0; /* its caller was killed */
	case IPCM_TWIN_POST:
	case IPCM_TWIN_FAULT:
	case IPCM_TWIN_SKIP:
	case IPCM_TWIN_HANGUP:
		break;
	default:
		return -EINVAL;
	}
	if (a->size > IPCM_TWIN_DATA)
		return -EINVAL;
	tf = idr_find(&twin_files, a->file);
	if (!tf || tf->gen != twin_gen)
		return 0; /* released meanwhile */
	if (a->op == IPCM_TWIN_HANGUP) {
		spin_lock(&tf->lock);
		tf->hung = true;
		spin_unlock(&tf->lock);
		wake_up_interruptible(&tf->wait);
		kill_fasync(&tf->async, SIGIO, POLL_HUP);
		return 0;
	}
	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->op = a->op;
	p->err = a->err;
	p->len = a->size;
	memcpy(p->data, a->data, a->size);
	spin_lock(&tf->lock);
	if (tf->queued >= queue_max) {
		spin_unlock(&tf->lock);
		kfree(p);
		pr_warn_ratelimited("ipcm_twin: receive queue of file %u full, packet dropped\n",
				    tf->id);
		return 0;
	}
	list_add_tail(&p->link, &tf->queue);
	tf->queued++;
	if (p->op != IPCM_TWIN_SKIP)
		tf->ready++;
	spin_unlock(&tf->lock);
	wake_up_interruptible(&tf->wait);
	/* p may be read and gone by now. */
	if (a->op != IPCM_TWIN_SKIP)
		kill_fasync(&tf->async, SIGIO, POLL_IN);
	return 0;
}

static ssize_t server_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	const size_t rec = sizeof(struct ipcm_twin_ans);
	struct ipcm_twin_ans a;
	size_t done;
	int err = 0;

	if (count % rec)
		return -EINVAL;
	mutex_lock(&twin_lock);
	for (done = 0; done < count; done += rec) {
		if (copy_from_user(&a, buf + done, rec)) {
			err = -EFAULT;
			break;
		}
		err = server_take(&a);
		if (err)
			break;
	}
	mutex_unlock(&twin_lock);
	return done ? (ssize_t)done : err;
}

static __poll_t server_poll(struct file *f, poll_table *pt)
{
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(f, &twin_server_wait, pt);
	if (server_has_work())
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

static long server_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct ipcm_twin_region r = {
		.base = region_base,
		.size = region_size,
		.version = IPCM_TWIN_VERSION,
	};

	if (cmd != IPCM_TWIN_IOC_REGION)
		return -ENOTTY;
	if (copy_to_user((void __user *)arg, &r, sizeof(r)))
		return -EFAULT;
	return 0;
}

static const struct file_operations server_fops = {
	.owner = THIS_MODULE,
	.open = server_open,
	.release = server_release,
	.read = server_read,
	.write = server_write,
	.unlocked_ioctl = server_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.poll = server_poll,
	.llseek = no_llseek,
};

/* ---- The module ------------------------------------------------------- */

/* The node names are the driver's paths without "/dev/". */
static struct twin_node twin_nodes[IPCM_TWIN_NODES] = {
	[IPCM_TWIN_NODE_CORE] = { .misc = { .name = IPCM_DEV_CORE + 5 } },
	[IPCM_TWIN_NODE_MSG] = { .misc = { .name = IPCM_DEV_MSG + 5 } },
	[IPCM_TWIN_NODE_SYS] = { .misc = { .name = IPCM_DEV_SYS + 5 } },
	[IPCM_TWIN_NODE_ANON] = { .misc = { .name = IPCM_DEV_ANON + 5 } },
};

static struct miscdevice twin_server_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = IPCM_TWIN_NAME,
	.fops = &server_fops,
	.mode = 0600,
};

static int __init twin_init(void)
{
	int i, err;

	BUILD_BUG_ON(sizeof(struct ipcm_twin_req) != 80);
	BUILD_BUG_ON(sizeof(struct ipcm_twin_ans) != 64);
	BUILD_BUG_ON(sizeof(struct ipcm_twin_region) != 24);

	err = misc_register(&twin_server_dev);
	if (err)
		return err;
	for (i = 0; i < IPCM_TWIN_NODES; i++) {
		twin_nodes[i].index = i;
		twin_nodes[i].misc.minor = MISC_DYNAMIC_MINOR;
		twin_nodes[i].misc.fops = &node_fops;
		err = misc_register(&twin_nodes[i].misc);
		if (err)
			goto fail;
	}
	pr_info("ipcm_twin: nodes up, window region %#lx+%#lx\n", region_base, region_size);
	return 0;
fail:
	while (i--)
		misc_deregister(&twin_nodes[i].misc);
	misc_deregister(&twin_server_dev);
	return err;
}

static void __exit twin_exit(void)
{
	int i;

	for (i = 0; i < IPCM_TWIN_NODES; i++)
		misc_deregister(&twin_nodes[i].misc);
	misc_deregister(&twin_server_dev);
	idr_destroy(&twin_files);
}

module_init(twin_init);
module_exit(twin_exit);

MODULE_LICENSE("Dual MIT/GPL");
MODULE_AUTHOR("ipcm developers");
MODULE_DESCRIPTION("Twin of the ipcm driver: its nodes, served from user space");
