-- The tables of the stand-in hub, in the hub's own dialect of CREATE TABLE. The hub engine reads
-- this file to learn every table it answers for (names, column order, types and sizes) and creates
-- the backend tables from it; result descriptions are built from these types:
--   CHAR(n) 452, VARCHAR(n) 448, INTEGER 496 (4 bytes), SMALLINT 500 (2 bytes),
--   NCHAR(n) 1022, NVARCHAR(n) 1018; n is the capacity in bytes (UTF-8).
-- Applications O4SRV and SYSTEM are the hub's own tables and live at the hub. Every other
-- application is a product: its rows belong to managed systems (column ORIGINNODE), queries are
-- routed by AT and the NODELIST setting, and each table has a history table read by HISTORY(),
-- which holds the same columns preceded by WRITETIME CHAR(16) (a hub time stamp).

-- Node lists: NODETYPE "M" marks a member of the list NODELIST; a "V" row of a managed system
-- (NODELIST = the system) names in NODE the managing server it is reached through.
CREATE TABLE O4SRV.TNODELST (NODE CHAR(32), NODETYPE CHAR(1), NODELIST CHAR(32), LSTDATE CHAR(16));

-- Node status: one row per node (the hub, managing servers, managed systems).
-- O4ONLINE "Y" online, "N" offline; PRODUCT "EM" the hub, "SM" a managing server, else the product.
CREATE TABLE O4SRV.INODESTS (NODE CHAR(32), THRUNODE CHAR(32), ORIGINNODE CHAR(32), O4ONLINE CHAR(1),
  PRODUCT CHAR(8), VERSION CHAR(8), HOSTADDR CHAR(64), LSTDATE CHAR(16));

-- Situation status history (every status change) and current status (one row per SITNAME,
-- ORIGINNODE, ATOMIZE, kept current by inserts into TSITSTSH).
CREATE TABLE O4SRV.TSITSTSH (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NCHAR(128), TYPE INTEGER,
  DELTASTAT CHAR(1), RESULTS VARCHAR(2048), LCLTMSTMP CHAR(16), GBLTMSTMP CHAR(16), LOCFLAG CHAR(2),
  NODE CHAR(32));
CREATE TABLE O4SRV.ISITSTSH (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NCHAR(128), TYPE INTEGER,
  DELTASTAT CHAR(1), RESULTS VARCHAR(2048), LCLTMSTMP CHAR(16), GBLTMSTMP CHAR(16), LOCFLAG CHAR(2),
  NODE CHAR(32));

-- Object access list: activations (OPERATION "R") and deactivations ("T") of situations (OBJCLASS
-- "5140") and policies ("5130").
CREATE TABLE O4SRV.TOBJACCL (OBJNAME CHAR(32), OBJCLASS CHAR(4), NODEL CHAR(32), LSTUSRPRF CHAR(10),
  OPERATION CHAR(1), QIBCLASSID CHAR(4), LSTDATE CHAR(16));

-- Command tables. A SELECT with a CLCMD condition runs the command and answers one row with its
-- outcome: CMDSTATUS 0 done, 1 refused; CMDRESULT a text.
CREATE TABLE O4SRV.CLACTLCL (ACTSECURE CHAR(10), CLCMD VARCHAR(2048), CMDSTATUS INTEGER, CMDRESULT VARCHAR(256));
CREATE TABLE O4SRV.CLACTRMT (ACTSECURE CHAR(10), CLCMD VARCHAR(2048), CMDSTATUS INTEGER, CMDRESULT VARCHAR(256));

-- What the commands leave behind: operator messages ("message:...") and threshold overrides
-- ("thresh:...").
CREATE TABLE O4SRV.TOPRMSGS (MSGTIME CHAR(16), USERID CHAR(10), SEVERITY CHAR(16), CATEGORY CHAR(32),
  MESSAGE NVARCHAR(2048));
CREATE TABLE O4SRV.TTHRSOVR (OVRTIME CHAR(16), USERID CHAR(10), OVERRIDES VARCHAR(2048));

-- Situation templates and their managed objects (NODE: systems or node lists, comma-separated).
CREATE TABLE O4SRV.TTMPLSIT (NAME CHAR(32), TEMPLATE CHAR(32), STATE CHAR(8));
CREATE TABLE O4SRV.TMANOBJS (TEMPLATE CHAR(32), NAME CHAR(32), NODE VARCHAR(512));

-- The hub's current time (UTC) as a hub time stamp CYYMMDDHHMMSSMMM; always one row.
CREATE TABLE O4SRV.UTCTIME (TIMESTAMP CHAR(16));

-- The tables of every application, and the applications installed at each node (answered for the
-- nodes named in AT; the hub without AT).
CREATE TABLE SYSTEM.SYSTABLES (APPL_NAME CHAR(8), TABL_NAME CHAR(12), COLCOUNT SMALLINT);
CREATE TABLE SYSTEM.SYSAPPLS (APPL_NAME CHAR(8), VERSION CHAR(8), LEVEL CHAR(8), TIMESTAMP CHAR(16));

-- The demo product KXX.
CREATE TABLE KXX.DISK (ORIGINNODE CHAR(32), MOUNTPT CHAR(64), TOTALMB INTEGER, FREEMB INTEGER,
  FREEPCT INTEGER, STATUS INTEGER, TIMESTAMP CHAR(16));
CREATE TABLE KXX.CPU (ORIGINNODE CHAR(32), CPUID INTEGER, BUSYPCT INTEGER, USERPCT INTEGER, SYSPCT INTEGER,
  TIMESTAMP CHAR(16));
CREATE TABLE KXX.PROCESS (ORIGINNODE CHAR(32), PID INTEGER, PNAME CHAR(64), CMDLINE NCHAR(256), STATE CHAR(1),
  CPUPCT INTEGER, TIMESTAMP CHAR(16));
